/*
 * Signs a request's text with an RSA key and returns the signature as Base64. getSignData builds
 * the sign string, then RsaSignWithSha256 decodes the key text, parses the DER and signs; the
 * first step that fails ends the chain with its error. The OpenSSL objects created here sit in
 * owning pointers and the decoded key bytes in a wiping holder, so early returns release them too.
 */
#include "signature/rsa_sign.hpp"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "signature/base64.hpp"
#include "signature/sign_string.hpp"

namespace signature {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The reason OpenSSL gives for the latest failure; clears the thread's error queue.
core::Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_peek_error();  // the first entry names the root cause
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return core::Errorf("{}: {}", what, reason != nullptr ? reason : "unknown error");
}

// Key material must not outlive its use.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  ~WipedBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// PKCS#1 RSAPrivateKey is SEQUENCE { INTEGER version, INTEGER modulus, ... }. The decoder would
// also unwrap a PKCS#8 PrivateKeyInfo, whose second element is an AlgorithmIdentifier SEQUENCE.
bool StartsLikePKCS1(const std::vector<std::uint8_t>& der) {
  size_t pos = 0;
  // Reads one tag and length and leaves pos at the contents, not after them: this is how the outer
  // SEQUENCE is entered, and why the version has to be skipped by hand afterwards.
  auto element = [&](std::uint8_t tag, size_t& len) {
    if (pos + 2 > der.size() || der[pos] != tag) return false;
    std::uint8_t first = der[pos + 1];
    pos += 2;
    if (first < 0x80) {
      len = first;
    } else {
      // Long form: 0x82 0x04 0xA4 means two length bytes, 0x04 << 8 | 0xA4 = 1188. A count of 0 is
      // the indefinite length, which DER forbids, and more than sizeof(size_t) bytes would not fit
      // len.
      size_t n = first & 0x7F;
      if (n == 0 || n > sizeof(size_t) || pos + n > der.size()) return false;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | der[pos++];
    }
    // pos is at most der.size() here, so the subtraction cannot wrap, whereas pos + len could with
    // a huge len.
    return len <= der.size() - pos;
  };
  size_t len = 0;
  if (!element(0x30, len) || !element(0x02, len)) return false;
  pos += len;
  return pos < der.size() && der[pos] == 0x02;
}

// Accepts only the PKCS#1 RSAPrivateKey structure with nothing after it.
core::Result<Pkey> ParsePKCS1PrivateKey(const std::vector<std::uint8_t>& der) {
  if (!StartsLikePKCS1(der)) return core::Fail("not a PKCS#1 RSA private key");
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr));
  if (!ctx) return core::Fail(OpenSslError("cannot set up the key decoder"));
  const unsigned char* p = der.data();
  size_t left = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &p, &left) != 1) {
    ERR_clear_error();
    return core::Fail("not a PKCS#1 RSA private key");
  }
  // Ownership is taken before the check for leftover bytes, so that the key is freed when that
  // check fails. The decoder has lowered left to the number of bytes it did not consume.
  Pkey key(raw);
  if (left != 0) return core::Fail("trailing data after the PKCS#1 RSA private key");
  return key;
}

core::Result<std::vector<std::uint8_t>> SignSha256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // pctx belongs to ctx and must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return core::Fail(OpenSslError("cannot set up signing"));
  }
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t size = 0;
  // The first call, without a buffer, only asks for the largest signature size; the second signs
  // and sets size to the length written, hence the resize.
  if (EVP_DigestSign(ctx.get(), nullptr, &size, in, data.size()) != 1) return core::Fail(OpenSslError("signing failed"));
  std::vector<std::uint8_t> sig(size);
  if (EVP_DigestSign(ctx.get(), sig.data(), &size, in, data.size()) != 1)
    return core::Fail(OpenSslError("signing failed"));
  sig.resize(size);
  return sig;
}

}  // namespace

core::Result<std::vector<std::uint8_t>> RsaSignWithSha256(std::string_view privateKey, std::string_view data) {
  auto decoded = Base64Decode(privateKey);
  if (!decoded) return core::Fail(core::Wrapf(decoded.error(), "private key decode error: {}", decoded.error()));
  // Moving hands over the decoder's own buffer, so the wipe at the end of the scope reaches the
  // bytes it wrote; a copy would leave them behind in decoded.
  WipedBytes der{std::move(*decoded)};
  auto key = ParsePKCS1PrivateKey(der.bytes);
  if (!key) return core::Fail(core::Wrapf(key.error(), "ParsePKCS1PrivateKey err: {}", key.error()));
  auto sig = SignSha256(key->get(), data);
  if (!sig) return core::Fail(core::Wrapf(sig.error(), "Error from signing:: {}", sig.error()));
  return sig;
}

core::Result<std::string> getSignData(std::string_view privateKey, const Request& req) {
  auto text = GetSignString(req, GetSignFieldValueDefault);
  if (!text) return tl::unexpected(text.error());
  auto sig = RsaSignWithSha256(privateKey, *text);
  if (!sig) return tl::unexpected(sig.error());
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
}

}  // namespace signature
