// The agent as a process: time from start to the pipe accepting connections, the cost of
// opening an encrypted database (its key derivation), and resident memory when idle with the
// cloud connected and after 10,000 sign-ins. Runs the release binaries of the agent, the
// development cloud and the enrolment tool in a temporary sandbox.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "credclient/pipe_client.hpp"
#include "crypto/protector.hpp"
#include "db/databases.hpp"
#include "fakes/process.hpp"
#include "platform/local_socket.hpp"
#include "report.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// ORBIX_BENCH_SIGNINS overrides the count for a quick look.
const int kSignIns = getenv("ORBIX_BENCH_SIGNINS") ? std::atoi(getenv("ORBIX_BENCH_SIGNINS")) : 10000;
constexpr const char* kPassword = "bench-password";

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

extern "C" char** environ;

class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/orbix-bench-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* sub : {"programdata", "run", "registry", "cloud", "logs", "accounts/etc"}) {
      fs::create_directories(root_ / sub);
    }
    std::ofstream(root_ / "accounts/etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n";
    std::ofstream(root_ / "accounts/etc/group") << "root:x:0:\nsudo:x:27:\nusers:x:100:\n";
    std::ofstream(root_ / "cloud/directory.json")
        << R"({"tenant":"bench","users":[{"id":"u-bench","username":"bench","password":")" << kPassword
        << R"(","full_name":"Bench","status":"Active","privilege":"general","version":1}]})";
    for (const auto& [k, v] : Vars()) setenv(k.c_str(), v.c_str(), 1);
  }
  ~Sandbox() {
    agent_.reset();
    cloud_.reset();
    fs::remove_all(root_);
  }

  std::vector<std::pair<std::string, std::string>> Vars() const {
    return {{"PROGRAMDATA", (root_ / "programdata").string()}, {"ORBIX_PIPE_DIR", (root_ / "run").string()},
            {"ORBIX_REGISTRY_ROOT", (root_ / "registry").string()},
            {"ORBIX_ACCOUNTS_ROOT", (root_ / "accounts").string()},
            {"SSL_CERT_FILE", (root_ / "cloud/ca.pem").string()}};
  }
  std::vector<std::string> Env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    return env;
  }
  int Run(std::vector<std::string> argv) {
    fakes::Process p(std::move(argv), Env(), root_ / "logs/run.out");
    return p.Wait(std::chrono::seconds(60));
  }

  bool Prepare() {
    cloud_ = std::make_unique<fakes::Process>(
        std::vector<std::string>{Bin("tools/devcloud/orbix-devcloud"), "serve", "--state", (root_ / "cloud").string(),
                                 "--port", "0", "--admin-port", "0", "--files-port", "0", "--tenant", "bench",
                                 "--iterations", "1000"},
        Env(), root_ / "logs/devcloud.out");
    int port = 0;
    if (!fakes::WaitFor([&] {
          std::smatch m;
          const std::string text = Read(root_ / "logs/devcloud.out");
          static const std::regex ready("orbix-devcloud ready port=([0-9]+)");
          if (!std::regex_search(text, m, ready)) return false;
          port = std::stoi(m[1]);
          return true;
        })) {
      return false;
    }
    if (Run({Bin("tools/enroll/orbix-enroll"), "--tenant", "bench", "--domain", "127.0.0.1:" + std::to_string(port),
             "--status", "init", "--cloud-state", (root_ / "cloud").string()}) != 0) {
      return false;
    }
    for (const auto& e : fs::directory_iterator(root_ / "cloud/devices")) device_ = e.path().stem().string();
    return !device_.empty();
  }

  // Seconds from the start of the agent until its pipe accepts a connection.
  double StartAgent() {
    const auto t0 = Clock::now();
    agent_ = std::make_unique<fakes::Process>(std::vector<std::string>{Bin("src/orbix-agent")}, Env(),
                                              root_ / "logs/agent.out");
    const auto pipe = root_ / "run" / "velkorn-service";
    if (!fakes::WaitFor([&] { return static_cast<bool>(platform::DialLocal(pipe)); }, std::chrono::seconds(30))) {
      return -1;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  void StopAgent() {
    if (agent_) agent_->Terminate(std::chrono::seconds(30));
    agent_.reset();
  }

  bool ApproveAndConnect() {
    if (Run({Bin("tools/devcloud/orbix-devcloud"), "admin", "--state", (root_ / "cloud").string(), "set-status",
             "--device", device_, "--status", "updated", "--notify", "approve"}) != 0) {
      return false;
    }
    return fakes::WaitFor([&] {
      auto c = credclient::PipeClient::Dial(credclient::DefaultPipePath());
      if (!c) return false;
      auto ws = (*c)->CheckWebsocketConnected();
      auto mk = (*c)->CheckMasterKey();
      return ws && *ws && mk && *mk;
    });
  }

  long AgentRssKiB() const { return bench::RssKiB("/proc/" + std::to_string(agent_->Pid()) + "/status"); }
  long AgentPrivateKiB() const { return bench::PrivateKiB("/proc/" + std::to_string(agent_->Pid()) + "/smaps_rollup"); }

  static std::string Bin(const std::string& rel) { return std::string(BUILD_ROOT) + "/" + rel; }

 private:
  fs::path root_;
  std::unique_ptr<fakes::Process> cloud_, agent_;
  std::string device_;
};

Sandbox& Box() {
  static Sandbox box;
  static bool ready = box.Prepare();
  if (!ready) std::fprintf(stderr, "sandbox preparation failed\n");
  return box;
}

void BM_StartUntilPipeAccepts(benchmark::State& state) {
  auto& box = Box();
  for (auto _ : state) {
    const double s = box.StartAgent();
    if (s < 0) state.SkipWithError("the pipe did not come up");
    state.SetIterationTime(s);
    box.StopAgent();
  }
}
BENCHMARK(BM_StartUntilPipeAccepts)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Starting a process that does nothing: the floor of any start-up.
void BM_TrivialProcessFloor(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    fakes::Process p({"/bin/true"}, {}, "/dev/null");
    p.Wait(std::chrono::seconds(10));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_TrivialProcessFloor)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Opening an encrypted database: dominated by the derivation of its key from the passphrase.
void BM_EncryptedDbOpen(benchmark::State& state) {
  char tmpl[] = "/tmp/orbix-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  auto key = crypto::NewProtector();
  std::vector<std::uint8_t> bytes(32, 0x42);
  bench::Must(key->Set(bytes), "database key");
  for (auto _ : state) {
    bench::Must(db::VerifierDb().InitWithPath(*key, (dir / "verifier.db").string()), "open the verifier database");
    state.PauseTiming();
    db::VerifierDb().ResetForTest();
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_EncryptedDbOpen)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_MemoryIdleAndAfterSignIns(benchmark::State& state) {
  auto& box = Box();
  for (auto _ : state) {
    if (box.StartAgent() < 0 || !box.ApproveAndConnect()) {
      state.SkipWithError("the agent did not connect");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["idle_kib"] = static_cast<double>(box.AgentRssKiB());
    state.counters["idle_private_kib"] = static_cast<double>(box.AgentPrivateKiB());
    int failed = 0;
    for (int i = 0; i < kSignIns; ++i) {
      auto c = credclient::PipeClient::Dial(credclient::DefaultPipePath());
      auto r = c ? (*c)->SignIn("bench", kPassword) : core::Fail(c.error());
      if (!r || !r->Ok() || !(*c)->GetRandomKey("bench")) ++failed;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["after_kib"] = static_cast<double>(box.AgentRssKiB());
    state.counters["after_private_kib"] = static_cast<double>(box.AgentPrivateKiB());
    state.counters["failed"] = failed;
    box.StopAgent();
  }
}
BENCHMARK(BM_MemoryIdleAndAfterSignIns)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, [](const bench::Results& r) {
    std::vector<bench::Row> rows;
    auto find = [&](const std::string& prefix) -> const bench::Result* {
      for (const auto& [name, res] : r) {
        if (name.rfind(prefix, 0) == 0) return &res;
      }
      throw std::runtime_error("no result for " + prefix);
    };
    const auto* start = find("BM_StartUntilPipeAccepts");
    const auto* trivial = find("BM_TrivialProcessFloor");
    const auto* db = find("BM_EncryptedDbOpen");
    const auto* mem = find("BM_MemoryIdleAndAfterSignIns");
    rows.push_back({"agent start until the pipe accepts", fmt::format("{:.0f} ms", start->nsPerIteration / 1e6),
                    fmt::format("{:.1f} ms empty process", trivial->nsPerIteration / 1e6),
                    start->nsPerIteration / trivial->nsPerIteration, "< 300 ms", start->nsPerIteration < 300e6});
    rows.push_back({"encrypted database open (key derivation), reported apart",
                    fmt::format("{:.0f} ms", db->nsPerIteration / 1e6), "-", 0});
    const double idle = mem->Counter("idle_kib"), after = mem->Counter("after_kib");
    rows.push_back({"agent resident memory, idle and connected", fmt::format("{:.1f} MiB", idle / 1024), "-", 0,
                    "< 12 MiB", idle < 12 * 1024});
    const double idlePrivate = mem->Counter("idle_private_kib"), afterPrivate = mem->Counter("after_private_kib");
    rows.push_back({"  of which private to the agent (not shared library pages)",
                    fmt::format("{:.1f} MiB", idlePrivate / 1024), "-", 0});
    // "No growth" allows 10% for allocator slack; every sign-in must also have succeeded.
    const double failed = mem->Counter("failed");
    rows.push_back({fmt::format("agent resident memory after {} sign-ins", kSignIns), fmt::format("{:.1f} MiB", after / 1024),
                    fmt::format("{:.1f} MiB idle", idle / 1024), idle > 0 ? after / idle : 0,
                    fmt::format("growth <= 10%, no failed sign-in ({:.0f} failed)", failed),
                    idle > 0 && after <= idle * 1.1 && failed == 0});
    rows.push_back({fmt::format("  private memory after {} sign-ins", kSignIns), fmt::format("{:.1f} MiB", afterPrivate / 1024),
                    fmt::format("{:.1f} MiB idle", idlePrivate / 1024),
                    idlePrivate > 0 ? afterPrivate / idlePrivate : 0, "growth <= 10%",
                    idlePrivate > 0 && afterPrivate <= idlePrivate * 1.1});
    return rows;
  });
}
