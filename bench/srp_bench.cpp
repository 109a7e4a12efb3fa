// The agent's share of a sign-in's SRP work against three bare modular exponentiations.
#include <openssl/bn.h>
#include <openssl/rand.h>

#include "report.hpp"
#include "srp/password.hpp"
#include "srp/srp.hpp"

namespace {

const srp::Group& Group() { return *srp::RegisteredGroup(srp::kPasswordGroup); }

struct Fixture {
  srp::BigInt v, a;
  srp::Bytes salt, proof;
  Fixture() {
    auto pv = srp::MakePasswordVerifier("bench password", srp::kMinPBKDF2Iterations);
    v = srp::NumberFromString(pv->verifierHex);
    salt = srp::SaltBytesFromHex(pv->saltHex);
    auto x = srp::PasswordToX("bench password", salt, pv->hashType, pv->hashMeta);
    auto [client, err] = srp::NewSRPClient(&Group(), *x, srp::PipeMultiplier());
    a = client.EphemeralPublic();
    proof.assign(32, 0x5A);
  }
};

const Fixture& F() {
  static Fixture f;
  return f;
}

// Engine with B, the client's A, the key, the server proof and the client proof's check.
void BM_ServerSignIn(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) {
    auto [s, err] = srp::NewSRPServer(&Group(), f.v, srp::PipeMultiplier());
    benchmark::DoNotOptimize(s.EphemeralPublic());
    (void)s.SetOthersPublic(f.a);
    benchmark::DoNotOptimize(s.Key());
    benchmark::DoNotOptimize(s.M(f.salt, "user-id"));
    benchmark::DoNotOptimize(s.GoodClientProof(f.proof));
  }
}
BENCHMARK(BM_ServerSignIn)->Unit(benchmark::kMicrosecond);

// g^b, v^u and (A v^u)^b mod N with 256-bit exponents, Montgomery form made once.
void BM_ThreeModExpFloor(benchmark::State& state) {
  const auto& f = F();
  BN_CTX* ctx = BN_CTX_new();
  BN_MONT_CTX* mont = Group().Mont();
  BIGNUM *b = BN_new(), *u = BN_new(), *r1 = BN_new(), *r2 = BN_new(), *r3 = BN_new();
  for (auto _ : state) {
    BN_rand(b, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_rand(u, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_mod_exp_mont(r1, Group().g().get(), b, Group().n().get(), ctx, mont);
    BN_mod_exp_mont(r2, f.v.get(), u, Group().n().get(), ctx, mont);
    BN_mod_mul(r2, r2, f.a.get(), Group().n().get(), ctx);
    BN_mod_exp_mont(r3, r2, b, Group().n().get(), ctx, mont);
    benchmark::DoNotOptimize(r3);
  }
  for (BIGNUM* p : {b, u, r1, r2, r3}) BN_free(p);
  BN_CTX_free(ctx);
}
BENCHMARK(BM_ThreeModExpFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, [](const bench::Results& r) {
    // CPU time: the cost of one sign-in on one core, whatever else the machine runs.
    const double ours = r.at("BM_ServerSignIn").cpuNsPerIteration;
    const double floor = r.at("BM_ThreeModExpFloor").cpuNsPerIteration;
    return std::vector<bench::Row>{{"SRP sign-in, agent side (CPU per sign-in)", fmt::format("{:.0f} us", ours / 1e3),
                                    fmt::format("{:.0f} us", floor / 1e3), ours / floor, "ratio <= 1.15"}};
  });
}
