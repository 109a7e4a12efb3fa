#pragma once
// SRP-6a exchange in either role over a registered prime group, SHA-256 throughout.
//
// Every number that is hashed or leaves the engine as bytes is in minimal big-endian form
// (BigInt::ToBytes), never padded to the width of N. The proofs are arranged so that the
// server sends M and the client proves with H(A | M | K):
//   u = H(A | B)                 K = H(S)
//   M = H(H(H(N) xor H(g)) | H(identity) | salt | A | B | K)
//   client proof = H(A | M | K)
//
// Server, as the pipe handshake drives it:
//   auto [s, err] = srp::NewSRPServer(srp::RegisteredGroup(3), v, k);  // b and B made here
//   s.SetOthersPublic(A); send s.EphemeralPublic().ToBytes();
//   s.Key(); send s.M(salt, userID); s.GoodClientProof(proof); s.Key() for the channel.
// Client, proving first as the pipe expects:
//   auto [c, err] = srp::NewSRPClient(group, x, k);  send c.EphemeralPublic().ToBytes();
//   c.SetOthersPublic(B); c.Key(); send c.ClientProofBeforeServer(salt, userID);
//   c.GoodServerProof(serverM).
//
// An instance serves one exchange on one thread. Values are computed once and cached;
// after a bad peer value or a bad u the instance refuses to make a key for good.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "srp/bigint.hpp"
#include "srp/group.hpp"

namespace srp {

struct NewResult;

class SRP {
 public:
  SRP(SRP&& other) noexcept;
  SRP& operator=(SRP&& other) noexcept;
  SRP(const SRP&) = delete;
  SRP& operator=(const SRP&) = delete;
  ~SRP();  // secrets are cleared

  bool IsServer() const { return isServer_; }

  // B for a server, A for a client, made first if still zero (zero when it cannot be made).
  const BigInt& EphemeralPublic();

  // False without a group, with g zero, for a multiple of N or a value sharing a factor with N.
  bool IsPublicValid(const BigInt& x) const;

  // Stores the peer's public value (A on a server, B on a client). An invalid one puts the
  // instance in the bad state for good: "invalid public exponent".
  core::Status SetOthersPublic(const BigInt& x);

  // The 32-byte session key K = H(S).
  core::Result<Bytes> Key();

  // The proof the server sends; the first result is kept whatever later arguments are.
  core::Result<Bytes> M(std::span<const std::uint8_t> salt, std::string_view identity);

  // H(A | M | K). A client may make it only once the server's proof was accepted.
  core::Result<Bytes> ClientProof();

  // Compares a client proof with ClientProof in constant time over its length.
  bool GoodClientProof(std::span<const std::uint8_t> proof);

  // Client role, for the wire order where the client proves first: makes M from the salt and
  // identity and returns the client proof without waiting for the server's proof, which is
  // then checked with GoodServerProof.
  core::Result<Bytes> ClientProofBeforeServer(std::span<const std::uint8_t> salt, std::string_view identity);

  // Client role: compares the server's proof with this side's M (made before) in constant
  // time and, when they match, records the server as proved.
  bool GoodServerProof(std::span<const std::uint8_t> proof);

 private:
  friend NewResult newSRP(bool isServer, const Group* group, BigInt xOrV, std::optional<BigInt> k);
  friend struct SRPInspector;
  struct CtxFree {
    void operator()(BN_CTX* p) const;
  };

  SRP(bool isServer, const Group* group);
  void swap(SRP& other) noexcept;

  core::Status makeLittleK();
  void generateMySecret();
  core::Status makeA();
  core::Status makeB();
  core::Status calculateU();
  bool isUValid();
  core::Result<Bytes> clientProof();
  BN_CTX* ctx() const;

  const Group* group_ = nullptr;
  BigInt ephemeralPrivate_;
  BigInt ephemeralPublicA_;
  BigInt ephemeralPublicB_;
  BigInt x_;
  BigInt v_;
  BigInt u_;
  BigInt k_;
  BigInt premasterKey_;
  Bytes key_;
  bool isServer_ = false;
  bool badState_ = false;
  bool isServerProved_ = false;
  Bytes m_;
  Bytes cProof_;
  mutable std::unique_ptr<BN_CTX, CtxFree> ctx_;  // scratch numbers, reused across steps
};

// The instance is returned together with the error of making its public value.
struct NewResult {
  SRP srp;
  core::Status err;
};

// Creates an instance; xOrV is v for a server and x for a client. Without k, k is H(N | g).
NewResult newSRP(bool isServer, const Group* group, BigInt xOrV, std::optional<BigInt> k = std::nullopt);
inline NewResult NewSRPServer(const Group* group, BigInt v, std::optional<BigInt> k = std::nullopt) {
  return newSRP(true, group, std::move(v), std::move(k));
}
inline NewResult NewSRPClient(const Group* group, BigInt x, std::optional<BigInt> k = std::nullopt) {
  return newSRP(false, group, std::move(x), std::move(k));
}

}  // namespace srp
