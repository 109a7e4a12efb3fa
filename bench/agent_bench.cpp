// The agent as a process: time from start to the pipe accepting connections, the cost of
// opening an encrypted database (its key derivation), and resident memory when idle with the
// cloud connected and after 10,000 sign-ins. Runs the release binaries of the agent, the
// development cloud and the enrolment tool in a temporary sandbox.
#include <stdlib.h>

#include <filesystem>

#include "agent_sandbox.hpp"
#include "client/pipe_client.hpp"
#include "crypto/protector.hpp"
#include "db/databases.hpp"
#include "report.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// ORBIX_BENCH_SIGNINS overrides the count for a quick look.
const int kSignIns = getenv("ORBIX_BENCH_SIGNINS") ? std::atoi(getenv("ORBIX_BENCH_SIGNINS")) : 10000;
// Used for both the directory entry and the client's sign-ins, so the two cannot drift apart.
constexpr const char* kPassword = "bench-password";

// The directory's one user has no local account yet.
class Sandbox : public bench::AgentSandbox {
 public:
  Sandbox() : AgentSandbox({{"u-bench", "bench", kPassword, "Bench"}}) {}
  // Needs a running agent: AgentPid dereferences the process pointer that StopAgent clears, so
  // sample between StartAgent and StopAgent.
  long AgentRssKiB() const { return bench::RssKiB("/proc/" + std::to_string(AgentPid()) + "/status"); }
  long AgentPrivateKiB() const { return bench::PrivateKiB("/proc/" + std::to_string(AgentPid()) + "/smaps_rollup"); }
};

// Both agent benchmarks share this one sandbox. It is built on the first call, and its destructor
// at program exit stops the processes and deletes the folder.
Sandbox& Box() {
  static Sandbox box;
  // A static initialiser runs once, so the second benchmark reuses the same cloud and enrolled
  // device. Catching here makes a failure final too: an exception leaving the initialiser would
  // make the next call enrol again.
  static bool ready = [] {
    try {
      box.StartCloudAndEnrol();
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "sandbox preparation failed: %s\n", e.what());
      return false;
    }
  }();
  (void)ready;
  return box;
}

void BM_StartUntilPipeAccepts(benchmark::State& state) {
  auto& box = Box();
  for (auto _ : state) {
    try {
      // StartAgent returns seconds, the unit SetIterationTime takes, so stopping the agent stays
      // out of the figure.
      state.SetIterationTime(box.StartAgent());
    } catch (const std::exception& e) {
      // SkipWithError does not leave the loop by itself, hence the break. The collector files the
      // run under failures instead of results, so the row builder later finds no entry for it.
      state.SkipWithError(e.what());
      break;
    }
    // The agent must be gone before the next start, which dials the same pipe path and could
    // otherwise be answered by the old process.
    box.StopAgent();
  }
}
BENCHMARK(BM_StartUntilPipeAccepts)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Starting a process that does nothing: the floor of any start-up.
void BM_TrivialProcessFloor(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The time covers both creating the process and waiting for its exit.
    fakes::Process p({"/bin/true"}, {}, "/dev/null");
    p.Wait(std::chrono::seconds(10));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_TrivialProcessFloor)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Opening an encrypted database: dominated by the derivation of its key from the passphrase.
void BM_EncryptedDbOpen(benchmark::State& state) {
  // mkdtemp writes the final name into its argument, so this has to be a writable array.
  char tmpl[] = "/tmp/orbix-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  auto key = crypto::NewProtector();
  std::vector<std::uint8_t> bytes(32, 0x42);
  bench::Must(key->Set(bytes), "database key");
  for (auto _ : state) {
    // A failure here throws out of the benchmark to bench::Main, which ends the whole program with
    // 1 and prints no rows, unlike the skips above.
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
    try {
      box.StartAgent();
      box.ApproveAndConnect();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    // Both samples follow the same two-second pause, so that work still under way after connecting
    // or signing in weighs less on them.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["idle_kib"] = static_cast<double>(box.AgentRssKiB());
    state.counters["idle_private_kib"] = static_cast<double>(box.AgentPrivateKiB());
    int failed = 0;
    for (int i = 0; i < kSignIns; ++i) {
      auto c = client::PipeClient::Dial(client::DefaultPipePath());
      // A failed dial becomes a failed sign-in result, so the next line counts it once and its
      // short-circuit never dereferences an empty client.
      auto r = c ? (*c)->SignIn("bench", kPassword) : core::Fail(c.error());
      if (!r || !r->Ok() || !(*c)->GetRandomKey("bench")) ++failed;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["after_kib"] = static_cast<double>(box.AgentRssKiB());
    state.counters["after_private_kib"] = static_cast<double>(box.AgentPrivateKiB());
    // Failures are only counted here; the row for memory after the sign-ins turns any non-zero
    // count into a missed target.
    state.counters["failed"] = failed;
    box.StopAgent();
  }
}
BENCHMARK(BM_MemoryIdleAndAfterSignIns)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, [](const bench::Results& r) {
    std::vector<bench::Row> rows;
    // Matches by prefix because Google Benchmark appends settings to the name, such as
    // "/iterations:5". The throw reaches bench::Main before any row is printed, since the rows are
    // returned as a whole.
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
    // Times are in nanoseconds: 240e6 prints as 240 ms and meets the target, while exactly 300e6
    // does not.
    rows.push_back({"agent start until the pipe accepts", fmt::format("{:.0f} ms", start->nsPerIteration / 1e6),
                    fmt::format("{:.1f} ms empty process", trivial->nsPerIteration / 1e6),
                    start->nsPerIteration / trivial->nsPerIteration, "< 300 ms", start->nsPerIteration < 300e6});
    // With no target or verdict given, the row prints "reported" and "-".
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
    // With 10000 KiB idle the limit is 11000: 10900 afterwards gives ratio 1.09 and passes, 11100
    // fails. An idle reading of 0 gives ratio 0 and misses the target instead of dividing by zero.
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
