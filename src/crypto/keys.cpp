/*
 * Seals and opens AES-GCM blobs and builds a chain of keys on them. GetKey2 yields the device key,
 * read from a file or derived; under it SetPrivateKey and GetPrivateKey store and load a text, and
 * DecryptMasterKey opens the delivered master key. MasterDecrypt uses that master key to open
 * further blobs, so DecryptMasterKey has to succeed first. One mutex guards the master key and
 * another the volume source and derivation texts.
 */
#include "crypto/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <mutex>
#include <shared_mutex>

#include "crypto/log.hpp"
#include "utils/data_folder.hpp"
#include "utils/files.hpp"

namespace crypto {
namespace {

constexpr std::string_view kPrivateKeyFile = "private.key";
constexpr std::string_view kKey2File = "k2";

// The newest OpenSSL error as text.
std::string opensslError(std::string_view fallback) {
  // Takes the earliest queued error and drops the rest, so a later failure cannot report a
  // leftover one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Overwrites the bytes but keeps the size. OPENSSL_cleanse is used because a plain memset on a
// buffer about to be freed may be optimised away.
void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

// AES with the variant chosen by the key's length.
core::Result<const EVP_CIPHER*> newCipher(ByteView key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_gcm(); break;
    case 24: cipher = EVP_aes_192_gcm(); break;
    case 32: cipher = EVP_aes_256_gcm(); break;
    // An empty key also ends here, with "invalid key size 0"; this is how MasterDecrypt fails
    // before a master key is set.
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
    core::Error cause(opensslError(what));
    return core::Fail(core::Wrapf(cause, "Failed to new GCM ({})", cause));
  };
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("cannot allocate cipher context");
  // Key and nonce stay null here: this call fixes only the cipher and direction, so that the nonce
  // length is set before Encrypt or Decrypt loads the nonce in a second init.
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

std::mutex& masterMutex() {
  static std::mutex m;
  return m;
}

// The process-wide master key; replaced and used only under masterMutex. Never destroyed,
// so it outlives every user during exit.
std::unique_ptr<Protector>& masterKey() {
  static auto* p = new std::unique_ptr<Protector>(NewProtector());
  return *p;
}

// Guards volumeSource and key2Texts, which return bare references: readers take it shared, the
// setters exclusively.
std::shared_mutex& settingsMutex() {
  static std::shared_mutex m;
  return m;
}

std::shared_ptr<ISystemVolumeUuid>& volumeSource() {
  static std::shared_ptr<ISystemVolumeUuid> s;
  return s;
}

Key2Texts& key2Texts() {
  static Key2Texts t = DefaultKey2Texts();
  return t;
}

// Strict padded standard Base64.
core::Result<Bytes> decodeBase64(std::string_view text) {
  auto isAlpha = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // Padding only in the last two places of the last quantum.
      if (i + 2 < text.size() || text.size() % 4 != 0 || (i + 1 < text.size() && text[i + 1] != '=')) {
        return core::Fail(core::Errorf("illegal base64 data at input byte {}", i));
      }
      ++pad;
    } else if (!isAlpha(c) || pad > 0) {
      return core::Fail(core::Errorf("illegal base64 data at input byte {}", i));
    }
  }
  // Reports the start of the incomplete group: a text of 6 characters gives byte 4.
  if (text.size() % 4 != 0) return core::Fail(core::Errorf("illegal base64 data at input byte {}", text.size() / 4 * 4));
  Bytes out(text.size() / 4 * 3);
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return core::Fail(core::Error("illegal base64 data"));
  // EVP_DecodeBlock counts three bytes for every four characters, padding included. "QQ==" decodes
  // to 3 bytes, and taking off the 2 pads leaves the 1 real byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

core::Result<Bytes> Encrypt(ByteView plaintext, ByteView key) {
  auto cipher = newCipher(key);
  if (!cipher) return core::Fail(cipher.error());
  auto ctx = newGCM(*cipher, true);
  if (!ctx) return core::Fail(ctx.error());

  // The whole blob is allocated at once and filled in place: 5 bytes of plaintext give 12 + 5 + 16
  // = 33.
  Bytes blob(kNonceSize + plaintext.size() + kTagSize);
  // Each call needs a fresh nonce, since repeating one under the same key breaks both the secrecy
  // and the authentication of GCM.
  if (RAND_bytes(blob.data(), static_cast<int>(kNonceSize)) != 1) {
    return core::Fail(core::Error(opensslError("random source failed")));
  }
  auto sealFail = [&blob] {
    wipe(blob);
    return core::Fail(core::Error(opensslError("seal failed")));
  };
  // The null cipher keeps what newGCM configured; the nonce is read from the first 12 bytes of the
  // blob.
  if (EVP_EncryptInit_ex(ctx->get(), nullptr, nullptr, key.data(), blob.data()) != 1) return sealFail();
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx->get(), blob.data() + kNonceSize, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return sealFail();
  }
  int tail = 0;
  // GCM adds no padding, so this writes no ciphertext, but it completes the tag, which can be
  // fetched only afterwards.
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
  // Together with the check above this keeps the subtraction below from wrapping. A blob of
  // exactly 28 bytes is valid in length and holds an empty plaintext.
  if (blob.size() < kNonceSize + kTagSize) return core::Fail(decryptError("message authentication failed"));

  const std::size_t n = blob.size() - kNonceSize - kTagSize;
  const std::uint8_t* ciphertext = blob.data() + kNonceSize;
  // Copied because the control call takes a non-const pointer, while the blob is a read-only view.
  Bytes tag(blob.begin() + static_cast<std::ptrdiff_t>(kNonceSize + n), blob.end());
  Bytes plain(n);
  auto openFail = [&plain](std::string_view what) {
    wipe(plain);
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
  // The tag is compared only here. Until this succeeds the bytes in plain are unauthenticated, so
  // each failure path wipes them and returns none.
  if (EVP_DecryptFinal_ex(ctx->get(), plain.data() + len, &tail) != 1) return openFail("message authentication failed");
  return plain;
}

void SetSystemVolumeUuid(std::shared_ptr<ISystemVolumeUuid> source) {
  std::unique_lock lock(settingsMutex());
  volumeSource() = std::move(source);
}

// Returns a shared pointer, so the caller can query the source without the lock and it stays alive
// even if it is replaced meanwhile.
std::shared_ptr<ISystemVolumeUuid> SystemVolumeUuid() {
  std::shared_lock lock(settingsMutex());
  return volumeSource();
}

Key2Texts DefaultKey2Texts() { return Key2Texts{"OrbixIdentityAgentDevKey", "#k2-salt!"}; }

// Affects later DeriveKey2 calls only. Where no k2 file exists, blobs sealed under the former
// texts stop opening once the texts differ.
void SetKey2Texts(Key2Texts texts) {
  std::unique_lock lock(settingsMutex());
  key2Texts() = std::move(texts);
}

Bytes DeriveKey2(std::string_view volumeUuid) {
  Key2Texts texts;
  {
    std::shared_lock lock(settingsMutex());
    // Copied under the lock so that the hashing runs without it.
    texts = key2Texts();
  }
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(md, texts.prefix.data(), texts.prefix.size()) == 1 &&
            EVP_DigestUpdate(md, volumeUuid.data(), volumeUuid.size()) == 1 &&
            EVP_DigestUpdate(md, texts.suffix.data(), texts.suffix.size()) == 1 &&
            EVP_DigestFinal_ex(md, digest.data(), &len) == 1;
  EVP_MD_CTX_free(md);
  // An empty result signals failure, which GetKey2 checks for. On success the buffer shrinks to
  // the 16 bytes of MD5, so newCipher picks AES-128.
  if (!ok) len = 0;
  digest.resize(len);
  return digest;
}

core::Result<Bytes> GetKey2() {
  auto path = utils::GetDataFolder(kKey2File);
  if (!path) return core::Fail(path.error());
  // An existing k2 file takes precedence, and failing to read it is an error, not a reason to
  // derive. Its bytes are used untrimmed: a 16-byte key followed by a newline is 17 bytes, which
  // newCipher rejects.
  if (utils::IsFileExist(*path)) {
    auto content = utils::ReadFileToBytes(*path);
    if (!content) return core::Fail(content.error());
    Bytes key(content->begin(), content->end());
    OPENSSL_cleanse(content->data(), content->size());
    return key;
  }
  auto source = SystemVolumeUuid();
  core::Result<std::string> uuid =
      source ? source->GetSystemVolumeUuid() : core::Fail(core::Error("no system volume UUID source is bound"));
  if (!uuid) {
    LOG_ERROR(Log(), "GetSystemVolumeUuid failed, {}", uuid.error());
    return core::Fail(uuid.error());
  }
  Bytes key = DeriveKey2(*uuid);
  if (key.empty()) return core::Fail(core::Error(opensslError("MD5 digest failed")));
  return key;
}

core::Status SetPrivateKey(std::string_view text) {
  auto path = utils::GetDataFolder(kPrivateKeyFile);
  if (!path) return core::Fail(path.error());
  auto key = GetKey2();
  if (!key) return core::Fail(key.error());
  auto blob = Encrypt(AsBytes(text), *key);
  // Wiped before the result is checked, so the key is cleared on failure as well.
  wipe(*key);
  if (!blob) return core::Fail(blob.error());
  return utils::ReplaceFile(*path, {reinterpret_cast<const char*>(blob->data()), blob->size()}, 0600);
}

core::Result<std::string> GetPrivateKey() {
  auto path = utils::GetDataFolder(kPrivateKeyFile);
  if (!path) return core::Fail(path.error());
  auto blob = utils::ReadFileToBytes(*path);
  if (!blob) return core::Fail(blob.error());
  auto key = GetKey2();
  if (!key) return core::Fail(key.error());
  auto plain = Decrypt(AsBytes(*blob), *key);
  wipe(*key);
  if (!plain) return core::Fail(plain.error());
  // The caller gets its own copy of the plaintext; the wipe below clears only the intermediate
  // buffer.
  std::string text(plain->begin(), plain->end());
  wipe(*plain);
  return text;
}

core::Status DecryptMasterKey(std::string_view text) {
  auto blob = decodeBase64(text);
  if (!blob) return core::Fail(blob.error());
  auto key = GetKey2();
  if (!key) return core::Fail(key.error());
  auto plain = Decrypt(*blob, *key);
  wipe(*key);
  if (!plain) return core::Fail(plain.error());
  // The new key goes into its own Protector first, so a failure leaves the old one working.
  auto fresh = NewProtector();
  auto st = fresh->Set(*plain);
  wipe(*plain);
  if (!st) return st;
  // The lock covers just the swap, as decryption is already done. Since fresh is declared before
  // the lock, the old Protector it now holds is destroyed after the mutex is released.
  std::lock_guard lock(masterMutex());
  masterKey().swap(fresh);
  return core::Ok();
}

core::Result<std::unique_ptr<Protector>> MasterDecrypt(ByteView blob, bool withBase64) {
  // Held through the decryption, because a concurrent DecryptMasterKey could otherwise swap out
  // and destroy the Protector whose raw bytes are being read.
  std::lock_guard lock(masterMutex());
  // Only read: the master key's page keeps its read-only protection (a change of protection
  // costs every processor's address cache a flush).
  const Protector& master = *masterKey();
  auto plain = Decrypt(blob, master.raw());
  if (!plain) return core::Fail(plain.error());
  auto p = NewProtector();
  auto st = withBase64 ? p->SetWithBase64(*plain) : p->Set(*plain);
  wipe(*plain);
  if (!st) return core::Fail(st.error());
  return p;
}

bool MasterKeyIsEmpty() {
  std::lock_guard lock(masterMutex());
  return masterKey()->IsEmpty();
}

void ResetMasterKeyForTest() {
  std::lock_guard lock(masterMutex());
  // Empties the Protector in place rather than resetting the pointer, which MasterDecrypt and
  // MasterKeyIsEmpty dereference without a null check.
  masterKey()->DestroyProtector();
}

}  // namespace crypto
