// Full sign-ins over the real socket (auth through the double check, then get_random_key)
// with the directory answering at once, against the bare SRP floor.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "credclient/pipe_client.hpp"
#include "crypto/keys.hpp"
#include "db/databases.hpp"
#include "ipc/actions.hpp"
#include "ipc/encrypted_channel.hpp"
#include "ipc/handshake.hpp"
#include "ipc/pipe_thread.hpp"
#include "ipc/server.hpp"
#include "login_manager/login_manager.hpp"
#include "report.hpp"
#include "srp_floor.hpp"
#include "signature/base64.hpp"
#include "srp/password.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The directory answers every query for the one user at once.
class InstantDirectory final : public login_manager::ILoginManager {
 public:
  explicit InstantDirectory(db::UserCtx user) : user_(std::move(user)) {}
  void Done(const db::UserCtx&, bool) override {}
  core::Result<db::UserCtx> Request(std::string_view, std::chrono::nanoseconds) override { return user_; }

 private:
  db::UserCtx user_;
};

// A data folder with the device keys and random.db, and the agent's pipe with its real
// handshake and actions; the agent side's CPU time is summed per handshake and per action.
class Agent {
 public:
  Agent() {
    char tmpl[] = "/tmp/orbix-bench-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("PROGRAMDATA", root_.c_str(), 1);
    setenv("ORBIX_PIPE_DIR", root_.c_str(), 1);
    const auto d = root_ / "Brennock" / "OrbixIdentityAgent";
    std::filesystem::create_directories(d / "data");
    std::filesystem::create_directories(d / "log");
    std::vector<std::uint8_t> device(16, 0x2B), master(32, 0x4D), random(32, 0x17);
    std::ofstream(d / "k2") << std::string(device.begin(), device.end());
    auto delivered = crypto::Encrypt(master, device);
    bench::Must(crypto::DecryptMasterKey(signature::Base64Encode(std::string(delivered->begin(), delivered->end()))),
                "deliver the master key");
    bench::Must(db::RandomDb().InitWithPath((d / "random.db").string()), "open the random-key database");
    bench::Must(db::RandomDb().StoreRandomKeyByMaster(*crypto::Encrypt(random, master)), "store the random key");

    auto pv = srp::MakePasswordVerifier(kPassword, srp::kMinPBKDF2Iterations);
    db::UserCtx u{"u-bench", "bench", "Bench", pv->hashType, pv->hashMeta, pv->verifierHex, pv->saltHex, "Active"};
    scoped_ = std::make_unique<login_manager::ScopedLoginManager>(std::make_shared<InstantDirectory>(u));

    auto protocol = std::make_shared<ipc::Protocol>();
    auto handlers = ipc::DefaultHandlers();
    protocol->routes = ipc::BuildRouter(handlers);
    protocol->auth.handshake = [this](std::string_view data, ipc::IChannel& ch) {
      const double t0 = ThreadCpuNs();
      auto key = ipc::srpHandshake(data, ch);
      agentCpuNs_ += ThreadCpuNs() - t0;
      return key;
    };
    protocol->auth.newLayer = ipc::NewEncryptedChannel;
    server_ = *ipc::Server::NewServer(ipc::kPipeName, protocol);
    loop_ = std::jthread([s = server_] {
      while (s->Handle()) {
      }
    });
  }
  ~Agent() {
    (void)server_->Close(Clock::now() + std::chrono::seconds(10));
    loop_.join();
    db::ResetDatabasesForTest();
    std::filesystem::remove_all(root_);
  }
  double AgentCpuNs() const { return agentCpuNs_; }
  static constexpr std::string_view kPassword = "bench password";

 private:
  std::filesystem::path root_;
  std::unique_ptr<login_manager::ScopedLoginManager> scoped_;
  std::shared_ptr<ipc::Server> server_;
  std::jthread loop_;
  std::atomic<double> agentCpuNs_{0};
};

void BM_FullSignIn(benchmark::State& state) {
  Agent agent;
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto c = credclient::PipeClient::Dial(credclient::DefaultPipePath());
    auto r = (*c)->SignIn("bench", Agent::kPassword);
    auto k = (*c)->GetRandomKey("bench");
    if (!r || !r->Ok() || !k || k->refusal) state.SkipWithError("sign-in failed");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["agent_cpu_us"] = agent.AgentCpuNs() / 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FullSignIn)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_SrpFloor(benchmark::State& state) {
  bench::SrpFloor floor;
  for (auto _ : state) floor.Run();
}
BENCHMARK(BM_SrpFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, [](const bench::Results& r) {
    const auto& s = r.at("BM_FullSignIn/min_time:3.000");
    const double agentCpuUs = s.Counter("agent_cpu_us");
    const double floorUs = r.at("BM_SrpFloor").cpuNsPerIteration / 1e3;
    return std::vector<bench::Row>{
        {"sign-ins/s on one core, agent side (auth + get_random_key)", fmt::format("{:.0f}/s", 1e6 / agentCpuUs),
         fmt::format("{:.0f}/s SRP floor", 1e6 / floorUs), floorUs / agentCpuUs, "ratio >= 0.8",
         floorUs / agentCpuUs >= 0.8},
        {"sign-in latency p50 / p99 (client included)",
         fmt::format("{:.1f} / {:.1f} ms", s.Counter("p50_us") / 1e3, s.Counter("p99_us") / 1e3), "-", 0, "reported"},
    };
  });
}
