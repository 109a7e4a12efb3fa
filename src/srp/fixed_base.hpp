#pragma once
// Powers of one fixed base modulo an odd n, from a table made once: g^e costs one Montgomery
// product per four bits of e instead of a square per bit and a product per window. Each
// table row is read whole and the wanted entry picked out with masks, so the memory touched
// does not depend on the secret exponent, and OpenSSL's product takes the same time for any
// operands of the modulus's length (one whose top 64 bits are all zero, a chance of 2^-64 per
// product, takes OpenSSL's general path).
#include <cstdint>
#include <vector>

#include <openssl/types.h>

namespace srp {

class FixedBasePowers {
 public:
  // Covers exponents below 2^exponentBits; mont is n's Montgomery form and must outlive this.
  // Throws std::bad_alloc when OpenSSL fails.
  FixedBasePowers(const BIGNUM* base, const BIGNUM* n, BN_MONT_CTX* mont, int exponentBits);

  // r = base^exp mod n. False when exp does not fit exponentBits or OpenSSL fails; r is then
  // unspecified.
  bool Pow(BIGNUM* r, const BIGNUM* exp, BN_CTX* ctx) const;

 private:
  static constexpr int kWindowBits = 4;
  static constexpr int kEntries = 1 << kWindowBits;

  BN_MONT_CTX* mont_;
  int exponentBits_;
  int words_;  // 64-bit words per entry: the modulus's size
  // Row i holds base^(j * 2^(4i)) for j = 0..15 in Montgomery form, little-endian words.
  std::vector<std::uint64_t> table_;
};

}  // namespace srp
