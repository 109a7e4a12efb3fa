// The agent's share of a sign-in's SRP work against three bare modular exponentiations.
#include "report.hpp"
#include "srp_floor.hpp"
#include "srp/password.hpp"
#include "srp/srp.hpp"

namespace {

const srp::Group& Group() { return bench::SrpFloor::group(); }

bench::SrpFloor& Floor() {
  static bench::SrpFloor f;
  return f;
}

// Engine with B, the client's A, the key, the server proof and the client proof's check.
void BM_ServerSignIn(benchmark::State& state) {
  auto& f = Floor();
  const srp::Bytes salt(16, 0x5C), proof(32, 0x5A);
  for (auto _ : state) {
    auto [s, err] = srp::NewSRPServer(&Group(), f.v(), srp::PipeMultiplier());
    benchmark::DoNotOptimize(s.EphemeralPublic());
    bench::Must(s.SetOthersPublic(f.a()), "client public value");
    benchmark::DoNotOptimize(s.Key());
    benchmark::DoNotOptimize(s.M(salt, "user-id"));
    benchmark::DoNotOptimize(s.GoodClientProof(proof));
  }
}
BENCHMARK(BM_ServerSignIn)->Unit(benchmark::kMicrosecond);

void BM_ThreeModExpFloor(benchmark::State& state) {
  auto& f = Floor();
  for (auto _ : state) f.Run();
}
BENCHMARK(BM_ThreeModExpFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, [](const bench::Results& r) {
    // CPU time: the cost of one sign-in on one core, whatever else the machine runs.
    const double ours = r.at("BM_ServerSignIn").cpuNsPerIteration;
    const double floor = r.at("BM_ThreeModExpFloor").cpuNsPerIteration;
    return std::vector<bench::Row>{{"SRP sign-in, agent side (CPU per sign-in)", fmt::format("{:.0f} us", ours / 1e3),
                                    fmt::format("{:.0f} us", floor / 1e3), ours / floor, "ratio <= 1.15",
                                    ours / floor <= 1.15}};
  });
}
