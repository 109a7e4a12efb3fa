#pragma once
// AES-GCM blobs: 12-byte random nonce | ciphertext (as long as the plaintext) | 16-byte tag,
// no additional data, AES-128/192/256 chosen by the key's length. Apart from the key chain so
// that the pipe's encrypted channel (and the sign-in client with it) needs nothing else.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Errors: "Failed to new cipher (...)" for a key that is not 16, 24 or 32 bytes,
// "Failed to new GCM (...)", or the random source's error.
core::Result<Bytes> Encrypt(ByteView plaintext, ByteView key);
// Errors as Encrypt, and "Failed to decrypt (...)" for a wrong key or an altered or
// truncated blob. The plaintext is the caller's to wipe.
core::Result<Bytes> Decrypt(ByteView blob, ByteView key);

}  // namespace crypto
