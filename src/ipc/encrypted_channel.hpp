#pragma once
// The layer of an authenticated pipe connection: every frame in both directions is
// nonce (12 bytes) | AES-256-GCM ciphertext | tag (16 bytes) under the session key, with a
// fresh random nonce per written frame and no additional data.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "ipc/channel.hpp"

namespace ipc {

inline constexpr std::size_t kSessionKeySize = 32;

class EncryptedChannel final : public IPipe {
 public:
  ~EncryptedChannel() override;
  EncryptedChannel(const EncryptedChannel&) = delete;
  EncryptedChannel& operator=(const EncryptedChannel&) = delete;

  // A frame shorter than the nonce, or one that fails authentication, is an error.
  core::Result<std::string> Read(std::string_view frame) override;
  core::Result<std::string> Write(std::string_view message) override;

 private:
  friend core::Result<std::unique_ptr<IPipe>> NewEncryptedChannel(std::span<const std::uint8_t> key);
  explicit EncryptedChannel(std::span<const std::uint8_t> key);
  std::uint8_t block_[kSessionKeySize];
};

// The layer for a 32-byte session key.
core::Result<std::unique_ptr<IPipe>> NewEncryptedChannel(std::span<const std::uint8_t> key);

}  // namespace ipc
