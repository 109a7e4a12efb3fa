#pragma once
// The floor of the agent's SRP work per sign-in: g^b, v^u and (A v^u)^b mod the 2048-bit
// prime with fresh 256-bit exponents, straight OpenSSL with the group's Montgomery form.
#include <openssl/bn.h>

#include "srp/password.hpp"
#include "srp/srp.hpp"

namespace bench {

class SrpFloor {
 public:
  SrpFloor() {
    auto pv = srp::MakePasswordVerifier("bench password", srp::kMinPBKDF2Iterations);
    v_ = srp::NumberFromString(pv->verifierHex);
    auto [client, err] = srp::NewSRPClient(&group(), srp::BigInt(12345), srp::PipeMultiplier());
    a_ = client.EphemeralPublic();
    for (BIGNUM** p : {&b_, &u_, &r1_, &r2_, &r3_}) *p = BN_new();
  }
  ~SrpFloor() {
    for (BIGNUM* p : {b_, u_, r1_, r2_, r3_}) BN_free(p);
    BN_CTX_free(ctx_);
  }
  SrpFloor(const SrpFloor&) = delete;
  SrpFloor& operator=(const SrpFloor&) = delete;

  const srp::BigInt& v() const { return v_; }
  const srp::BigInt& a() const { return a_; }
  static const srp::Group& group() { return *srp::RegisteredGroup(srp::kPasswordGroup); }

  // One sign-in's worth.
  void Run() {
    const BIGNUM* n = group().n().get();
    BN_rand(b_, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_rand(u_, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_mod_exp_mont(r1_, group().g().get(), b_, n, ctx_, group().Mont());
    BN_mod_exp_mont(r2_, v_.get(), u_, n, ctx_, group().Mont());
    BN_mod_mul(r2_, r2_, a_.get(), n, ctx_);
    BN_mod_exp_mont(r3_, r2_, b_, n, ctx_, group().Mont());
  }

 private:
  srp::BigInt v_, a_;
  BN_CTX* ctx_ = BN_CTX_new();
  BIGNUM *b_ = nullptr, *u_ = nullptr, *r1_ = nullptr, *r2_ = nullptr, *r3_ = nullptr;
};

}  // namespace bench
