// What a sign-in costs the agent: the release agent as a process, the development cloud
// answering every directory query at once, and the signing-in user's local account adopted in
// an accounts root made with the shadow tools. Per sign-in: the CPU of the whole agent process
// (every thread) plus that of the account tools it started, and the wall time seen by the
// client, against the three exponentiations the protocol needs, measured in the same run.
// A second figure keeps the handshake thread's own CPU (in-process, no directory sync).
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_sandbox.hpp"
#include "client/pipe_client.hpp"
#include "crypto/keys.hpp"
#include "db/databases.hpp"
#include "ipc/actions.hpp"
#include "ipc/encrypted_channel.hpp"
#include "ipc/handshake.hpp"
#include "ipc/pipe_thread.hpp"
#include "ipc/server.hpp"
#include "login_manager/login_manager.hpp"
#include "platform/local_socket.hpp"
#include "report.hpp"
#include "signature/base64.hpp"
#include "srp/password.hpp"
#include "srp_floor.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench password";
constexpr const char* kGuessedUser = "guessed";
// ORBIX_BENCH_SIGNINS overrides the count for a quick look. The kernel reports a process's CPU
// in clock ticks (10 ms): 1,500 sign-ins of about a millisecond each keep that under 1%.
const int kSignIns = getenv("ORBIX_BENCH_SIGNINS") ? std::atoi(getenv("ORBIX_BENCH_SIGNINS")) : 1500;

// CPU of a process in seconds from /proc/PID/stat: its own (every thread, live or ended) and
// that of the children it has waited for (the account tools).
struct ProcessCpu {
  double self = 0;
  double children = 0;
};
ProcessCpu CpuOf(int pid) {
  const std::string stat = bench::ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold blanks; the fields after it are blank-separated.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("no /proc stat for the agent");
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(in), {}};
  // f[0] is field 3 (state); utime, stime, cutime, cstime are fields 14 to 17.
  if (f.size() < 15) throw std::runtime_error("short /proc stat for the agent");
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(std::stod(f[11]) + std::stod(f[12])) / tick, (std::stod(f[13]) + std::stod(f[14])) / tick};
}

// How often the process's live threads have gone to sleep (voluntary switches), in all: each is a
// hand-over between threads or a wait for the kernel, and costs a wake-up on top of the call.
double VoluntarySwitches(int pid) {
  double n = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::istringstream in(bench::ReadText(task.path() / "status"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return n;
}

// The signing-in user, whose local account is adopted, and a second one whose password is
// guessed meanwhile in the guessing row.
const std::vector<bench::DirectoryUser> kUsers = {
    {"u-bench", kUser, kPassword, "Bench User", true, 1000},
    {"u-guessed", kGuessedUser, "the right one", "Guessed User", true, 1001},
};

bool SignInOnce() {
  auto c = client::PipeClient::Dial(client::DefaultPipePath());
  if (!c) return false;
  auto r = (*c)->SignIn(kUser, kPassword);
  auto k = r && r->Ok() ? (*c)->GetRandomKey(kUser) : core::Fail(core::Error("no sign-in"));
  return r && r->Ok() && k && !k->refusal;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// ORBIX_BENCH_ATTACH: a command (words split at blanks) given the agent's process id as its last
// argument, run around the measured sign-ins and ended with SIGINT after them: a profiler or a
// system-call counter ("/usr/bin/perf record -g -o agent.perf -p",
// "/usr/bin/strace -c -f -o agent.strace -p"; the program by its full path).
// It disturbs the figures; it is for looking at where the time goes.
class Attached {
 public:
  explicit Attached(int pid) {
    const char* cmd = getenv("ORBIX_BENCH_ATTACH");
    if (cmd == nullptr || *cmd == '\0') return;
    std::istringstream words(cmd);
    std::vector<std::string> argv{std::istream_iterator<std::string>(words), {}};
    argv.push_back(std::to_string(pid));
    const std::string program = argv.front();
    tool_ = std::make_unique<fakes::Process>(std::move(argv), bench::AgentSandbox::Env(), "/dev/stderr");
    // Signalling a process that never started would signal this whole process group.
    if (tool_->Pid() <= 0)
      throw std::runtime_error("ORBIX_BENCH_ATTACH: cannot start " + program + " (give its full path)");
    // The tool has no way to say it is attached; it gets a moment.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~Attached() {
    if (!tool_) return;
    ::kill(tool_->Pid(), SIGINT);
    tool_->Wait(std::chrono::seconds(60));
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  std::unique_ptr<fakes::Process> tool_;
};

// Clients that keep sending wrong proofs for the guessed user until told to stop; each guess
// is held by the agent's guess throttle before its answer.
class Guessers {
 public:
  explicit Guessers(int clients) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          auto c = client::PipeClient::Dial(client::DefaultPipePath());
          if (!c) continue;
          auto r = (*c)->SignIn(kGuessedUser, "a wrong password");
          if (r && r->refusal) {
            ++refused_;
          } else if (r && r->Ok()) {
            ++accepted_;
          }
        }
      });
    }
  }
  // Stops the clients (each finishes the guess it waits for) and returns how many guesses the
  // agent refused; a guess it accepted is an error of the benchmark.
  int Stop() {
    for (auto& t : threads_) t.request_stop();
    threads_.clear();
    if (accepted_ > 0) throw std::runtime_error("a wrong password was accepted");
    return refused_;
  }
  ~Guessers() { threads_.clear(); }
  Guessers(const Guessers&) = delete;
  Guessers& operator=(const Guessers&) = delete;

 private:
  std::atomic<int> refused_{0}, accepted_{0};
  std::vector<std::jthread> threads_;
};

// Full sign-ins of the adopted user (auth through the double check, then get_random_key)
// against the agent process; with guessers > 0, as many clients guess the other user's password
// all along. The agent's CPU counts everything it does meanwhile, the guesses included.
void AgentProcessSignIns(benchmark::State& state, int guessers) {
  bench::AgentSandbox box(kUsers);
  box.Prepare();
  // The first answer adopts the account (full name, group); the measured ones find it as the
  // directory has it.
  for (int i = 0; i < 3; ++i) {
    if (!SignInOnce()) {
      state.SkipWithError("a warm-up sign-in failed");
      return;
    }
  }
  if (box.PasswdLine(kUser).find(":Bench User:") == std::string::npos) {
    state.SkipWithError("the directory's answer was not applied to the local account");
    return;
  }
  std::unique_ptr<Guessers> guessing;
  if (guessers > 0) {
    guessing = std::make_unique<Guessers>(guessers);
    // The throttle is holding the guesser's answers before the measured sign-ins start.
    if (!fakes::WaitFor([&] { return Count(box.AgentLog(), "wrong password") >= 2; }, std::chrono::seconds(30))) {
      state.SkipWithError("the guessers were not answered");
      return;
    }
  }
  const std::size_t fallbacksBefore = Count(box.AgentLog(), "fallback to get db user data");
  const std::size_t guessesBefore = Count(box.AgentLog(), "wrong password");
  std::vector<double> latencies;
  int failed = 0;
  ProcessCpu before{}, after{};
  double switchesBefore = 0, switchesAfter = 0;
  std::size_t guessesDuring = 0;
  for (auto _ : state) {
    Attached attached(box.AgentPid());
    before = CpuOf(box.AgentPid());
    switchesBefore = VoluntarySwitches(box.AgentPid());
    for (int i = 0; i < kSignIns; ++i) {
      const auto t0 = Clock::now();
      if (!SignInOnce()) ++failed;
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    after = CpuOf(box.AgentPid());
    switchesAfter = VoluntarySwitches(box.AgentPid());
    guessesDuring = Count(box.AgentLog(), "wrong password") - guessesBefore;
  }
  if (guessing && guessing->Stop() == 0) state.SkipWithError("no guess was refused");
  if (failed > 0) state.SkipWithError(fmt::format("{} sign-ins failed", failed).c_str());
  // A sign-in served from the local database skipped the directory's answer: not this figure.
  if (Count(box.AgentLog(), "fallback to get db user data") != fallbacksBefore) {
    state.SkipWithError("the directory did not answer every sign-in");
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  const double n = static_cast<double>(latencies.size());
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["agent_cpu_us"] = (after.self - before.self) * 1e6 / n;
  state.counters["tools_cpu_us"] = (after.children - before.children) * 1e6 / n;
  state.counters["switches"] = (switchesAfter - switchesBefore) / n;
  state.counters["guesses"] = static_cast<double>(guessesDuring);
}

void BM_AgentProcessSignIn(benchmark::State& state) { AgentProcessSignIns(state, 0); }
BENCHMARK(BM_AgentProcessSignIn)->Iterations(1)->Unit(benchmark::kSecond);

constexpr int kGuessers = 4;
void BM_AgentProcessSignInWhileGuessed(benchmark::State& state) { AgentProcessSignIns(state, kGuessers); }
BENCHMARK(BM_AgentProcessSignInWhileGuessed)->Iterations(1)->Unit(benchmark::kSecond);

double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The directory answers every query for the one user at once, without a user sync.
class InstantDirectory final : public login_manager::ILoginManager {
 public:
  explicit InstantDirectory(db::UserCtx user) : user_(std::move(user)) {}
  void Done(const db::UserCtx&, bool) override {}
  core::Result<db::UserCtx> Request(std::string_view, std::chrono::nanoseconds) override { return user_; }

 private:
  db::UserCtx user_;
};

// The agent's pipe with its real handshake and actions in this process; only the handshake
// thread's CPU is summed, so this is a part of the whole process's figure, not the cost of a
// sign-in.
class InProcessPipe {
 public:
  InProcessPipe() {
    char tmpl[] = "/tmp/orbix-bench-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("PROGRAMDATA", root_.c_str(), 1);
    setenv("ORBIX_PIPE_DIR", root_.c_str(), 1);
    const auto d = root_ / "Brennock" / "OrbixIdentityAgent";
    fs::create_directories(d / "data");
    fs::create_directories(d / "log");
    std::vector<std::uint8_t> device(16, 0x2B), master(32, 0x4D), random(32, 0x17);
    std::ofstream(d / "k2") << std::string(device.begin(), device.end());
    auto delivered = crypto::Encrypt(master, device);
    bench::Must(crypto::DecryptMasterKey(signature::Base64Encode(std::string(delivered->begin(), delivered->end()))),
                "deliver the master key");
    bench::Must(db::RandomDb().InitWithPath((d / "random.db").string()), "open the random-key database");
    bench::Must(db::RandomDb().StoreRandomKeyByMaster(*crypto::Encrypt(random, master)), "store the random key");

    auto pv = srp::MakePasswordVerifier(kPassword, srp::kMinPBKDF2Iterations);
    db::UserCtx u{"u-bench", kUser, "Bench", pv->hashType, pv->hashMeta, pv->verifierHex, pv->saltHex, "Active"};
    scoped_ = std::make_unique<login_manager::ScopedLoginManager>(std::make_shared<InstantDirectory>(u));

    auto protocol = std::make_shared<ipc::Protocol>();
    auto handlers = ipc::DefaultHandlers();
    protocol->routes = ipc::BuildRouter(handlers);
    protocol->auth.handshake = [this](std::string_view data, ipc::IChannel& ch) {
      const double t0 = ThreadCpuNs();
      auto key = ipc::srpHandshake(data, ch);
      handshakeCpuNs_ += ThreadCpuNs() - t0;
      return key;
    };
    protocol->auth.newLayer = ipc::NewEncryptedChannel;
    server_ = *ipc::Server::NewServer(ipc::kPipeName, protocol);
    loop_ = std::jthread([s = server_] {
      while (s->Handle()) {
      }
    });
  }
  ~InProcessPipe() {
    (void)server_->Close(Clock::now() + std::chrono::seconds(10));
    loop_.join();
    db::ResetDatabasesForTest();
    fs::remove_all(root_);
  }
  double HandshakeCpuNs() const { return handshakeCpuNs_; }

 private:
  fs::path root_;
  std::unique_ptr<login_manager::ScopedLoginManager> scoped_;
  std::shared_ptr<ipc::Server> server_;
  std::jthread loop_;
  std::atomic<double> handshakeCpuNs_{0};
};

void BM_HandshakeThreadOnly(benchmark::State& state) {
  InProcessPipe pipe;
  for (auto _ : state) {
    if (!SignInOnce()) state.SkipWithError("sign-in failed");
  }
  state.counters["handshake_cpu_us"] = pipe.HandshakeCpuNs() / 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HandshakeThreadOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SrpFloor(benchmark::State& state) {
  bench::SrpFloor floor;
  for (auto _ : state) floor.Run();
}
BENCHMARK(BM_SrpFloor)->Unit(benchmark::kMicrosecond);

// PAM sign-ins of the same user through pam_orbix.so, as sshd or login makes them: a program
// under pam_wrapper runs pam_start, pam_authenticate, pam_end in turn; the figure is each
// pam_authenticate from the call to its return. Then the same against a socket nobody serves:
// how soon a machine whose agent is down goes on to pam_unix.
const int kPamSignIns = getenv("ORBIX_BENCH_PAM_SIGNINS") ? std::atoi(getenv("ORBIX_BENCH_PAM_SIGNINS")) : 500;

std::vector<double> PamSignIns(const bench::AgentSandbox& box, const std::string& service, const char* password,
                               int count, int result) {
  const fs::path dir = box.Root() / "pam.d";
  const fs::path out = box.Root() / "logs" / fmt::format("{}-{}.pam", service, count);
  fakes::Process p({PAM_DRIVER_PATH, service, kUser, password, std::to_string(count), std::to_string(result)},
                   {"PATH=/usr/bin:/bin", "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + dir.string(),
                    "LD_PRELOAD=" PAM_WRAPPER_PATH},
                   out);
  if (p.Wait(std::chrono::seconds(600)) != 0) throw std::runtime_error("the PAM driver failed: " + bench::ReadText(out));
  std::vector<double> us;
  std::istringstream in(bench::ReadText(out));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("unexpected ", 0) == 0) {
      if (line != "unexpected 0") throw std::runtime_error("PAM sign-ins with another result: " + line);
    } else if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {  // pam_wrapper writes too
      us.push_back(std::stod(line));
    }
  }
  if (static_cast<int>(us.size()) != count) {
    throw std::runtime_error(fmt::format("the PAM driver reported {} of {} sign-ins: {}", us.size(), count,
                                         bench::ReadText(out).substr(0, 600)));
  }
  std::sort(us.begin(), us.end());
  return us;
}

void BM_PamSignIn(benchmark::State& state) {
  bench::AgentSandbox box(kUsers);
  box.Prepare();
  const fs::path dir = box.Root() / "pam.d";
  fs::create_directories(dir);
  const std::string module = std::string(PAM_MODULE_PATH) + " socket=";
  bench::WriteText(dir / "orbix", "auth required " + module + (box.Root() / "run/velkorn-service").string() + "\n");
  bench::WriteText(dir / "other", "auth required pam_deny.so\n");
  bench::WriteText(dir / "absent", "auth required " + module + (box.Root() / "run/nobody-serves-this").string() + "\n");
  try {
    for (auto _ : state) {
      PamSignIns(box, "orbix", kPassword, 3, 0);  // adopts the account, as the client rows' warm-up does
      const auto signIns = PamSignIns(box, "orbix", kPassword, kPamSignIns, 0);
      const auto down = PamSignIns(box, "absent", kPassword, 200, 9);  // PAM_AUTHINFO_UNAVAIL
      auto at = [](const std::vector<double>& v, double q) {
        return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
      };
      state.counters["p50_us"] = at(signIns, 0.5);
      state.counters["p99_us"] = at(signIns, 0.99);
      state.counters["down_p50_us"] = at(down, 0.5);
      state.counters["down_p99_us"] = at(down, 0.99);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_PamSignIn)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, [](const bench::Results& r) {
    auto find = [&](const std::string& prefix) -> const bench::Result& {
      for (const auto& [name, res] : r) {
        if (name.rfind(prefix, 0) == 0) return res;
      }
      throw std::runtime_error("no result for " + prefix);
    };
    const auto& whole = find("BM_AgentProcessSignIn/");
    const auto& guessed = find("BM_AgentProcessSignInWhileGuessed");
    const auto& thread = find("BM_HandshakeThreadOnly");
    const auto& pam = find("BM_PamSignIn");
    const double floorUs = find("BM_SrpFloor").cpuNsPerIteration / 1e3;
    const double agentUs = whole.Counter("agent_cpu_us"), toolsUs = whole.Counter("tools_cpu_us");
    const double totalUs = agentUs + toolsUs;
    const double guessedUs = guessed.Counter("agent_cpu_us") + guessed.Counter("tools_cpu_us");
    const double handshakeUs = thread.Counter("handshake_cpu_us");
    const std::string floor = fmt::format("{:.0f} us SRP floor", floorUs);
    return std::vector<bench::Row>{
        {"sign-in CPU per sign-in: agent process + its account tools (directory answers, adopted account)",
         fmt::format("{:.0f} us", totalUs), floor, totalUs / floorUs, "<= 2x floor (stretch 1.5x)",
         totalUs <= 2 * floorUs},
        {"  of which the agent process (every thread)", fmt::format("{:.0f} us", agentUs), floor, agentUs / floorUs},
        {"  of which account tools the agent started", fmt::format("{:.0f} us", toolsUs), "-", 0},
        {"  agent threads going to sleep per sign-in (voluntary switches of its live threads)",
         fmt::format("{:.1f}", whole.Counter("switches")), "-", 0},
        {"sign-in wall time p50 / p99 (client side, whole sign-in)",
         fmt::format("{:.1f} / {:.1f} ms", whole.Counter("p50_us") / 1e3, whole.Counter("p99_us") / 1e3), "-", 0},
        {"PAM sign-in wall time p50 / p99 (pam_authenticate through pam_orbix.so to its return)",
         fmt::format("{:.1f} / {:.1f} ms", pam.Counter("p50_us") / 1e3, pam.Counter("p99_us") / 1e3),
         fmt::format("{:.1f} / {:.1f} ms reference client", whole.Counter("p50_us") / 1e3, whole.Counter("p99_us") / 1e3),
         0},
        {"  PAM answer with the agent not running (PAM_AUTHINFO_UNAVAIL) p50 / p99",
         fmt::format("{:.2f} / {:.2f} ms", pam.Counter("down_p50_us") / 1e3, pam.Counter("down_p99_us") / 1e3), "-", 0},
        {fmt::format("right-password sign-in CPU while {} clients guess another user's password (agent CPU; "
                     "throttled wrong guesses answered in the window, counted in it: {:.0f})",
                     kGuessers, guessed.Counter("guesses")),
         fmt::format("{:.0f} us", guessedUs), fmt::format("{:.0f} us without guessers", totalUs), guessedUs / totalUs,
         "<= 1.25x the row without guessers", guessedUs <= 1.25 * totalUs},
        {"  its wall time p50 / p99 (client side, right-password sign-ins only)",
         fmt::format("{:.1f} / {:.1f} ms", guessed.Counter("p50_us") / 1e3, guessed.Counter("p99_us") / 1e3),
         fmt::format("{:.1f} / {:.1f} ms without guessers", whole.Counter("p50_us") / 1e3, whole.Counter("p99_us") / 1e3),
         0},
        {"handshake thread alone (in-process, no directory sync): sign-ins/s on one core",
         fmt::format("{:.0f}/s", 1e6 / handshakeUs), fmt::format("{:.0f}/s SRP floor", 1e6 / floorUs),
         floorUs / handshakeUs, "ratio >= 0.8", floorUs / handshakeUs >= 0.8},
    };
  });
}
