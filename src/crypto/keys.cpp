#include "crypto/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <mutex>
#include <shared_mutex>

#include "crypto/log.hpp"
#include "crypto/openssl_util.hpp"
#include "utils/data_folder.hpp"
#include "utils/files.hpp"

namespace crypto {
namespace {

constexpr std::string_view kPrivateKeyFile = "private.key";
constexpr std::string_view kKey2File = "k2";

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
  if (key.empty()) return core::Fail(core::Error(detail::OpensslError("MD5 digest failed")));
  return key;
}

core::Status SetPrivateKey(std::string_view text) {
  auto path = utils::GetDataFolder(kPrivateKeyFile);
  if (!path) return core::Fail(path.error());
  auto key = GetKey2();
  if (!key) return core::Fail(key.error());
  auto blob = Encrypt(AsBytes(text), *key);
  detail::Wipe(*key);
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
  detail::Wipe(*key);
  if (!plain) return core::Fail(plain.error());
  std::string text(plain->begin(), plain->end());
  detail::Wipe(*plain);
  return text;
}

core::Status DecryptMasterKey(std::string_view text) {
  auto blob = decodeBase64(text);
  if (!blob) return core::Fail(blob.error());
  auto key = GetKey2();
  if (!key) return core::Fail(key.error());
  auto plain = Decrypt(*blob, *key);
  detail::Wipe(*key);
  if (!plain) return core::Fail(plain.error());
  // The new key goes into its own Protector first, so a failure leaves the old one working.
  auto fresh = NewProtector();
  auto st = fresh->Set(*plain);
  detail::Wipe(*plain);
  if (!st) return st;
  std::lock_guard lock(masterMutex());
  masterKey().swap(fresh);
  return core::Ok();
}

core::Result<std::unique_ptr<Protector>> MasterDecrypt(ByteView blob, bool withBase64) {
  std::lock_guard lock(masterMutex());
  // Only read: the master key's page keeps its read-only protection (a change of protection
  // costs every processor's address cache a flush).
  const Protector& master = *masterKey();
  auto plain = Decrypt(blob, master.raw());
  if (!plain) return core::Fail(plain.error());
  auto p = NewProtector();
  auto st = withBase64 ? p->SetWithBase64(*plain) : p->Set(*plain);
  detail::Wipe(*plain);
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
