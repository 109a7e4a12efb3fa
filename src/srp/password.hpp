#pragma once
// From a password to the SRP secret x and the verifier v = g^x mod N, the one derivation that
// the directory (making verifiers) and the sign-in client (proving a password) must share.
//
// The scheme travels with each user as "hash_type"/"hash_meta" (cloud: "hashType"/"hashMeta"):
//   hash_type "pbkdf2-sha256", hash_meta the iteration count in decimal ("100000").
//   x = PBKDF2-HMAC-SHA-256(password as UTF-8 bytes, salt bytes, iterations, 32 bytes),
//       read as a big-endian number.
// The salt bytes are the minimal big-endian bytes of the salt number, which is what the agent
// sends as "s_base64" for a stored hexadecimal salt; the user's identity does not enter x.
// Verifier and salt are stored as lower-case hexadecimal text without prefix.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "srp/bigint.hpp"
#include "srp/group.hpp"

namespace srp {

inline constexpr std::string_view kHashTypePBKDF2SHA256 = "pbkdf2-sha256";
inline constexpr int kDefaultPBKDF2Iterations = 100000;
// Bounds on the iteration count a peer may ask for; the upper one keeps a hostile directory
// from stalling a sign-in.
inline constexpr int kMinPBKDF2Iterations = 1000;
inline constexpr int kMaxPBKDF2Iterations = 10000000;
// Group of the pipe handshake (RFC 5054, 2048 bits, g = 2).
inline constexpr int kPasswordGroup = 3;
inline constexpr std::size_t kSaltSize = 16;
// The multiplier k of the pipe handshake, fixed for every user and connection instead of
// H(N | g); every sign-in client must use the same value. It is the first 63 hexadecimal
// digits of SHA-256("orbix identity agent pipe SRP-6a multiplier k"), so below 2^252.
inline constexpr std::string_view kPipeMultiplierHex = "689a9f6e65ac8dd1eac08971a6ba1951566aa93fd385ec14a4c280006cedef4";
// kPipeMultiplierHex as a number.
BigInt PipeMultiplier();

// hash_meta for an iteration count.
std::string PBKDF2Meta(int iterations);
// The iteration count in hash_meta: decimal digits only, within the bounds above.
core::Result<int> ParsePBKDF2Meta(std::string_view meta);

// x for a password under the scheme named by hashType/hashMeta. Errors:
// "unsupported hash type <quoted>", "invalid hash meta <quoted>", or the derivation's failure.
core::Result<BigInt> PasswordToX(std::string_view password, std::span<const std::uint8_t> salt,
                                 std::string_view hashType, std::string_view hashMeta);

// v = g^x mod N.
core::Result<BigInt> VerifierFromX(const Group& group, const BigInt& x);

// What a directory stores for one password (every text in its wire form).
struct PasswordVerifier {
  std::string hashType;
  std::string hashMeta;
  std::string saltHex;
  std::string verifierHex;
};

// A fresh random salt and the verifier of password in group kPasswordGroup.
core::Result<PasswordVerifier> MakePasswordVerifier(std::string_view password,
                                                    int iterations = kDefaultPBKDF2Iterations);

// The salt bytes that enter x for a stored hexadecimal salt (its minimal big-endian bytes).
Bytes SaltBytesFromHex(std::string_view saltHex);

}  // namespace srp
