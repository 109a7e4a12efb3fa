#pragma once
// Prime groups for SRP-6a and the registry of the RFC 5054 Appendix A groups under keys 3 to 7.
// Groups are built once and then shared read-only between threads.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "srp/bigint.hpp"
#include "srp/fixed_base.hpp"

namespace srp {

class Group {
 public:
  // primeModulus says n is known to be prime, which lets a public-value check skip the gcd:
  // a value is coprime to a prime exactly when it is not a multiple of it.
  Group(BigInt g, BigInt n, std::string label, int exponentSize, bool primeModulus = false);

  const BigInt& g() const { return g_; }
  const BigInt& n() const { return n_; }
  const std::string& Label() const { return label_; }
  // Smallest length in bytes of an ephemeral secret for this group.
  int ExponentSize() const { return exponentSize_; }
  bool PrimeModulus() const { return primeModulus_; }

  // Montgomery form of n, made once (null when n is zero or even). OpenSSL only reads it
  // during an exponentiation, so threads share it.
  BN_MONT_CTX* Mont() const { return mont_.get(); }

  // r = g^exp mod n in constant time. Exponents as long as the ephemeral secrets (and the
  // SHA-256 sized x) use a table of g's powers made on the first call, about a third of the
  // cost of a plain exponentiation; longer ones fall back to OpenSSL's. False when OpenSSL
  // fails.
  bool PowG(BIGNUM* r, const BIGNUM* exp, BN_CTX* ctx) const;

 private:
  struct FreeMont {
    void operator()(BN_MONT_CTX* p) const;
  };
  struct PowersOfG {
    std::once_flag made;
    std::unique_ptr<FixedBasePowers> table;
  };
  BigInt g_;
  BigInt n_;
  std::string label_;
  int exponentSize_ = 0;
  bool primeModulus_ = false;
  std::shared_ptr<BN_MONT_CTX> mont_;
  std::shared_ptr<PowersOfG> powersOfG_ = std::make_shared<PowersOfG>();
};

// The registered groups: exactly keys 3 ("5054A2048") to 7 ("5054A8192").
const std::map<int, Group>& RegisteredGroups();
// The group under key, or null when no group is registered there.
const Group* RegisteredGroup(int key);

}  // namespace srp
