/*
 * Seals and opens pipe frames under one session key, which each EncryptedChannel copies on
 * creation and wipes on destruction.
 */
#include "ipc/encrypted_channel.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "crypto/keys.hpp"

namespace ipc {

// Copies without a length check, so it relies on NewEncryptedChannel having refused keys that are
// not kSessionKeySize bytes.
EncryptedChannel::EncryptedChannel(std::span<const std::uint8_t> key) { std::copy(key.begin(), key.end(), block_); }

EncryptedChannel::~EncryptedChannel() { OPENSSL_cleanse(block_, sizeof block_); }

core::Result<std::string> EncryptedChannel::Read(std::string_view frame) {
  if (frame.size() < crypto::kNonceSize) return core::Fail(core::Error("ciphertext too short"));
  auto plain = crypto::Decrypt(crypto::AsBytes(frame), block_);
  if (!plain) return core::Fail(plain.error());
  std::string out(plain->begin(), plain->end());
  // Wipes the intermediate plaintext, which would otherwise stay in freed memory; the caller owns
  // the returned copy.
  OPENSSL_cleanse(plain->data(), plain->size());
  return out;
}

core::Result<std::string> EncryptedChannel::Write(std::string_view message) {
  auto sealed = crypto::Encrypt(crypto::AsBytes(message), block_);
  if (!sealed) return core::Fail(sealed.error());
  return std::string(sealed->begin(), sealed->end());
}

core::Result<std::unique_ptr<IPipe>> NewEncryptedChannel(std::span<const std::uint8_t> key) {
  if (key.size() != kSessionKeySize) {
    return core::Fail(core::Errorf("session key must be {} bytes, not {}", kSessionKeySize, key.size()));
  }
  // The constructor is private and open only to this friend, which rules out std::make_unique.
  return std::unique_ptr<IPipe>(new EncryptedChannel(key));
}

}  // namespace ipc
