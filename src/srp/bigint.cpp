/*
 * Wraps OpenSSL numbers so that callers handle plain values. A null bn_ stands for zero: reads go
 * through get(), which then lends the shared constant, and writes go through mut(), which
 * allocates first. Allocation failures surface as std::bad_alloc, except for the shared zero,
 * where the process aborts.
 */
#include "srp/bigint.hpp"

#include <cstdlib>
#include <new>

#include <openssl/bn.h>
#include <openssl/crypto.h>

namespace srp {

namespace {

const BIGNUM* Zero() {
  static const BIGNUM* const zero = [] {
    BIGNUM* z = BN_new();
    if (z == nullptr) std::abort();
    return z;
  }();
  return zero;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void BigInt::Free::operator()(BIGNUM* p) const { BN_clear_free(p); }

BigInt::BigInt(std::uint64_t value) {
  if (value != 0 && BN_set_word(mut(), value) != 1) throw std::bad_alloc();
}

BigInt::BigInt(const BigInt& other) {
  if (!other.IsZero() && BN_copy(mut(), other.get()) == nullptr) throw std::bad_alloc();
}

BigInt& BigInt::operator=(const BigInt& other) {
  if (this == &other) return *this;
  if (other.IsZero()) {
    if (bn_) BN_zero(bn_.get());
  } else if (BN_copy(mut(), other.get()) == nullptr) {
    throw std::bad_alloc();
  }
  return *this;
}

BigInt BigInt::FromBytes(std::span<const std::uint8_t> bytes) {
  BigInt out;
  if (bytes.empty()) return out;
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), out.mut()) == nullptr) throw std::bad_alloc();
  return out;
}

// The vector is sized from the number itself, so 256 gives the two bytes 01 00, and zero skips the
// write because there is no byte to fill.
Bytes BigInt::ToBytes() const {
  Bytes out(static_cast<std::size_t>(NumBytes()));
  if (!out.empty()) BN_bn2bin(get(), out.data());
  return out;
}

// BN_bn2hex writes whole bytes in upper case, so ten comes back as "0A" and leaves as "0a". The
// text it returns belongs to OpenSSL and has to go back through OPENSSL_free.
std::string BigInt::ToHex() const {
  if (IsZero()) return "0";
  char* hex = BN_bn2hex(get());
  if (hex == nullptr) throw std::bad_alloc();
  std::string out(hex);
  OPENSSL_free(hex);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool BigInt::IsZero() const { return BN_is_zero(get()); }
int BigInt::NumBytes() const { return BN_num_bytes(get()); }
int BigInt::NumBits() const { return BN_num_bits(get()); }

bool operator==(const BigInt& a, const BigInt& b) { return BN_cmp(a.get(), b.get()) == 0; }

const BIGNUM* BigInt::get() const { return bn_ ? bn_.get() : Zero(); }

BIGNUM* BigInt::mut() {
  if (!bn_) {
    bn_.reset(BN_new());
    if (!bn_) throw std::bad_alloc();
  }
  return bn_.get();
}

BigInt NumberFromString(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  std::string_view rest = digits;
  if (rest.starts_with("0x")) rest.remove_prefix(2);
  BigInt out;
  if (rest.empty()) return out;
  // BN_hex2bn stops at the first character that is no digit and reports success for the part
  // before it, so "12zz" would be read as 0x12 without this check.
  for (char c : rest) {
    if (!IsHexDigit(c)) return out;
  }
  const std::string bare(rest);
  // BN_hex2bn fills the number that bn already points to, so out keeps ownership.
  BIGNUM* bn = out.mut();
  if (BN_hex2bn(&bn, bare.c_str()) == 0) return BigInt();
  return out;
}

}  // namespace srp
