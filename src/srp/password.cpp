/*
 * Derives SRP verifiers from passwords: PBKDF2 turns password and salt into x, and the group's
 * fixed generator raised to x gives the verifier. MakePasswordVerifier runs the whole chain with a
 * fresh salt, while PasswordToX and VerifierFromX also serve callers that already hold a salt and
 * scheme. Failures come back as error results, with OpenSSL's reason where it gave one.
 */
#include "srp/password.hpp"

#include <array>
#include <charconv>
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/format.hpp"

namespace srp {
namespace {

constexpr std::size_t kXSize = 32;

// Reports the oldest queued error and empties the rest of the thread's queue, so leftovers cannot
// be mistaken for the cause of a later failure.
std::string opensslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

}  // namespace

std::string PBKDF2Meta(int iterations) { return std::to_string(iterations); }

core::Result<int> ParsePBKDF2Meta(std::string_view meta) {
  int n = 0;
  const char* end = meta.data() + meta.size();
  // from_chars alone would accept a leading minus sign, so the digits are checked first; this also
  // rejects empty text.
  bool digits = !meta.empty() && meta.find_first_not_of("0123456789") == std::string_view::npos;
  // On overflow from_chars still consumes all the digits but leaves n at 0, so "99999999999" fails
  // the lower bound. Leading zeros are accepted: "0001000" is 1000.
  if (!digits || std::from_chars(meta.data(), end, n).ptr != end || n < kMinPBKDF2Iterations ||
      n > kMaxPBKDF2Iterations) {
    return core::Fail(core::Errorf("invalid hash meta {}", core::Quoted{meta}));
  }
  return n;
}

core::Result<BigInt> PasswordToX(std::string_view password, std::span<const std::uint8_t> salt,
                                 std::string_view hashType, std::string_view hashMeta) {
  if (hashType != kHashTypePBKDF2SHA256) return core::Fail(core::Errorf("unsupported hash type {}", core::Quoted{hashType}));
  auto iterations = ParsePBKDF2Meta(hashMeta);
  if (!iterations) return core::Fail(iterations.error());
  std::array<std::uint8_t, kXSize> out{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        *iterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    return core::Fail(core::Errorf("password derivation failed: {}", opensslError("PBKDF2 failed")));
  }
  BigInt x = BigInt::FromBytes(out);
  // x now has its own copy of the derived bytes, so the stack copy is wiped.
  OPENSSL_cleanse(out.data(), out.size());
  return x;
}

core::Result<BigInt> VerifierFromX(const Group& group, const BigInt& x) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!ctx) return core::Fail("failed to compute verifier: out of memory");
  // x is const, so the constant-time flag goes on a copy, and that copy must be the one passed as
  // the exponent.
  BigInt exp(x);
  BN_set_flags(exp.mut(), BN_FLG_CONSTTIME);
  BigInt v;
  if (!group.PowG(v.mut(), exp.get(), ctx.get())) {
    return core::Fail(core::Errorf("failed to compute verifier: {}", opensslError("modular exponentiation failed")));
  }
  return v;
}

BigInt PipeMultiplier() { return NumberFromString(kPipeMultiplierHex); }

// "00ab" gives the single byte ab. Text that is not hexadecimal reads as zero and so gives no
// bytes at all.
Bytes SaltBytesFromHex(std::string_view saltHex) { return NumberFromString(saltHex).ToBytes(); }

core::Result<PasswordVerifier> MakePasswordVerifier(std::string_view password, int iterations) {
  // These are the bounds ParsePBKDF2Meta applies, so a count accepted here also passes when the
  // stored text is parsed.
  if (iterations < kMinPBKDF2Iterations || iterations > kMaxPBKDF2Iterations) {
    return core::Fail(core::Errorf("invalid iteration count {}", iterations));
  }
  const Group* group = RegisteredGroup(kPasswordGroup);
  if (group == nullptr) return core::Fail("password group is not registered");
  std::array<std::uint8_t, kSaltSize> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return core::Fail(core::Errorf("random salt: {}", opensslError("random source failed")));
  }
  // A non-zero first byte keeps the hexadecimal text and the hashed bytes the same length.
  salt[0] |= 0x80;
  PasswordVerifier out{std::string(kHashTypePBKDF2SHA256), PBKDF2Meta(iterations), BigInt::FromBytes(salt).ToHex(), {}};
  // The salt is read back from its stored text, so x depends on the same bytes that a later
  // sign-in will recover from it. With the top bit set, that is 32 digits and 16 bytes.
  auto x = PasswordToX(password, SaltBytesFromHex(out.saltHex), out.hashType, out.hashMeta);
  if (!x) return core::Fail(x.error());
  auto v = VerifierFromX(*group, *x);
  if (!v) return core::Fail(v.error());
  // The verifier stays empty until both steps succeed; an earlier failure returns only the error
  // and drops the partial record.
  out.verifierHex = v->ToHex();
  return out;
}

}  // namespace srp
