#include "crypto/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "crypto/openssl_util.hpp"

namespace crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// AES with the variant chosen by the key's length.
core::Result<const EVP_CIPHER*> newCipher(ByteView key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_gcm(); break;
    case 24: cipher = EVP_aes_192_gcm(); break;
    case 32: cipher = EVP_aes_256_gcm(); break;
    default: {
      core::Error cause = core::Errorf("invalid key size {}", key.size());
      return core::Fail(core::Wrapf(cause, "Failed to new cipher ({})", cause));
    }
  }
  return cipher;
}

// A GCM context with a 12-byte nonce, set up for encryption or decryption.
core::Result<CipherCtx> newGCM(const EVP_CIPHER* cipher, bool encrypt) {
  auto fail = [](std::string_view what) {
    core::Error cause(detail::OpensslError(what));
    return core::Fail(core::Wrapf(cause, "Failed to new GCM ({})", cause));
  };
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("cannot allocate cipher context");
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) return fail("cipher init failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    return fail("cannot set nonce size");
  }
  return ctx;
}

core::Error decryptError(std::string_view what) {
  core::Error cause{std::string(what)};
  return core::Wrapf(cause, "Failed to decrypt ({})", cause);
}

}  // namespace

core::Result<Bytes> Encrypt(ByteView plaintext, ByteView key) {
  auto cipher = newCipher(key);
  if (!cipher) return core::Fail(cipher.error());
  auto ctx = newGCM(*cipher, true);
  if (!ctx) return core::Fail(ctx.error());

  Bytes blob(kNonceSize + plaintext.size() + kTagSize);
  if (RAND_bytes(blob.data(), static_cast<int>(kNonceSize)) != 1) {
    return core::Fail(core::Error(detail::OpensslError("random source failed")));
  }
  auto sealFail = [&blob] {
    detail::Wipe(blob);
    return core::Fail(core::Error(detail::OpensslError("seal failed")));
  };
  if (EVP_EncryptInit_ex(ctx->get(), nullptr, nullptr, key.data(), blob.data()) != 1) return sealFail();
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx->get(), blob.data() + kNonceSize, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return sealFail();
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx->get(), blob.data() + kNonceSize + len, &tail) != 1) return sealFail();
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          blob.data() + kNonceSize + plaintext.size()) != 1) {
    return sealFail();
  }
  return blob;
}

core::Result<Bytes> Decrypt(ByteView blob, ByteView key) {
  auto cipher = newCipher(key);
  if (!cipher) return core::Fail(cipher.error());
  auto ctx = newGCM(*cipher, false);
  if (!ctx) return core::Fail(ctx.error());
  if (blob.size() < kNonceSize) return core::Fail(decryptError("blob shorter than its nonce"));
  if (blob.size() < kNonceSize + kTagSize) return core::Fail(decryptError("message authentication failed"));

  const std::size_t n = blob.size() - kNonceSize - kTagSize;
  const std::uint8_t* ciphertext = blob.data() + kNonceSize;
  Bytes tag(blob.begin() + static_cast<std::ptrdiff_t>(kNonceSize + n), blob.end());
  Bytes plain(n);
  auto openFail = [&plain](std::string_view what) {
    detail::Wipe(plain);
    ERR_clear_error();
    return core::Fail(decryptError(what));
  };
  if (EVP_DecryptInit_ex(ctx->get(), nullptr, nullptr, key.data(), blob.data()) != 1) return openFail("open failed");
  int len = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx->get(), plain.data(), &len, ciphertext, static_cast<int>(n)) != 1) {
    return openFail("open failed");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return openFail("open failed");
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx->get(), plain.data() + len, &tail) != 1) return openFail("message authentication failed");
  return plain;
}

}  // namespace crypto
