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
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "credclient/pipe_client.hpp"
#include "crypto/keys.hpp"
#include "db/databases.hpp"
#include "fakes/process.hpp"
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

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench password";
// ORBIX_BENCH_SIGNINS overrides the count for a quick look.
const int kSignIns = getenv("ORBIX_BENCH_SIGNINS") ? std::atoi(getenv("ORBIX_BENCH_SIGNINS")) : 400;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// CPU of a process in seconds from /proc/PID/stat: its own (every thread, live or ended) and
// that of the children it has waited for (the account tools).
struct ProcessCpu {
  double self = 0;
  double children = 0;
};
ProcessCpu CpuOf(int pid) {
  const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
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

// The release agent, development cloud and enrolment tool in a temporary sandbox, with an
// accounts root that holds the directory user's local account.
class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/orbix-bench-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* sub : {"programdata", "run", "registry", "cloud", "logs"}) fs::create_directories(root_ / sub);
    const fs::path etc = root_ / "accounts/etc";
    Write(etc / "passwd",
          "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
          "sshd:x:105:65534::/run/sshd:/usr/sbin/nologin\n");
    Write(etc / "group", "root:x:0:\ndaemon:x:1:\nstaff:x:50:\nsudo:x:27:\nusers:x:100:\nnogroup:x:65534:\n");
    Write(etc / "shadow", "root:*:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\nsshd:!:19000::::::\n");
    Write(etc / "gshadow", "root:*::\ndaemon:*::\nstaff:*::\nsudo:*::\nusers:*::\nnogroup:*::\n");
    Write(etc / "login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
    fs::permissions(etc / "shadow", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(etc / "gshadow", fs::perms::owner_read | fs::perms::owner_write);
    Write(root_ / "cloud/directory.json",
          std::string(R"({"tenant":"bench","users":[{"id":"u-bench","username":")") + kUser +
              R"(","password":")" + kPassword +
              R"(","full_name":"Bench User","status":"Active","privilege":"general","version":1}]})");
    for (const auto& [k, v] : Vars()) setenv(k.c_str(), v.c_str(), 1);
  }
  ~Sandbox() {
    if (agent_) agent_->Terminate(std::chrono::seconds(30));
    agent_.reset();
    cloud_.reset();
    fs::remove_all(root_);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::vector<std::pair<std::string, std::string>> Vars() const {
    return {{"PROGRAMDATA", (root_ / "programdata").string()}, {"ORBIX_PIPE_DIR", (root_ / "run").string()},
            {"ORBIX_REGISTRY_ROOT", (root_ / "registry").string()},
            {"ORBIX_ACCOUNTS_ROOT", (root_ / "accounts").string()},
            {"SSL_CERT_FILE", (root_ / "cloud/ca.pem").string()}};
  }
  static std::vector<std::string> Env() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    return env;
  }
  int Run(std::vector<std::string> argv) {
    fakes::Process p(std::move(argv), Env(), root_ / "logs/run.out");
    return p.Wait(std::chrono::seconds(60));
  }

  // The cloud, the enrolled device, the adopted account, the agent connected and approved.
  void Prepare() {
    // The local account as an administrator made it, before the directory's first answer.
    if (Run({"/usr/sbin/useradd", "--prefix", (root_ / "accounts").string(), "-M", "-N", "-g", "staff", "-s",
             "/bin/sh", "-u", "1000", "-c", "bench", kUser}) != 0) {
      throw std::runtime_error("useradd --prefix failed: " + Read(root_ / "logs/run.out"));
    }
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
      throw std::runtime_error("the development cloud did not start");
    }
    if (Run({Bin("tools/enroll/orbix-enroll"), "--tenant", "bench", "--domain", "127.0.0.1:" + std::to_string(port),
             "--status", "init", "--cloud-state", (root_ / "cloud").string()}) != 0) {
      throw std::runtime_error("enrolment failed: " + Read(root_ / "logs/run.out"));
    }
    std::string device;
    for (const auto& e : fs::directory_iterator(root_ / "cloud/devices")) device = e.path().stem().string();
    agent_ = std::make_unique<fakes::Process>(std::vector<std::string>{Bin("src/orbix-agent")}, Env(),
                                              root_ / "logs/agent.out");
    const auto pipe = root_ / "run" / "velkorn-service";
    if (!fakes::WaitFor([&] { return static_cast<bool>(platform::DialLocal(pipe)); }, std::chrono::seconds(30))) {
      throw std::runtime_error("the agent's pipe did not come up");
    }
    if (Run({Bin("tools/devcloud/orbix-devcloud"), "admin", "--state", (root_ / "cloud").string(), "set-status",
             "--device", device, "--status", "updated", "--notify", "approve"}) != 0) {
      throw std::runtime_error("approval failed");
    }
    if (!fakes::WaitFor([&] {
          auto c = credclient::PipeClient::Dial(credclient::DefaultPipePath());
          if (!c) return false;
          auto ws = (*c)->CheckWebsocketConnected();
          auto mk = (*c)->CheckMasterKey();
          return ws && *ws && mk && *mk;
        })) {
      throw std::runtime_error("the agent did not connect");
    }
  }

  int AgentPid() const { return agent_->Pid(); }
  std::string AgentLog() const { return Read(root_ / "programdata/Brennock/OrbixIdentityAgent/log/service.log"); }
  std::string PasswdLine() const {
    std::istringstream in(Read(root_ / "accounts/etc/passwd"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(std::string(kUser) + ":", 0) == 0) return line;
    }
    return "";
  }
  static std::string Bin(const std::string& rel) { return std::string(BUILD_ROOT) + "/" + rel; }

 private:
  fs::path root_;
  std::unique_ptr<fakes::Process> cloud_, agent_;
};

bool SignInOnce() {
  auto c = credclient::PipeClient::Dial(credclient::DefaultPipePath());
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
// system-call counter ("perf record -g -o agent.perf -p", "strace -c -f -o agent.strace -p").
// It disturbs the figures; it is for looking at where the time goes.
class Attached {
 public:
  explicit Attached(int pid) {
    const char* cmd = getenv("ORBIX_BENCH_ATTACH");
    if (cmd == nullptr || *cmd == '\0') return;
    std::istringstream words(cmd);
    std::vector<std::string> argv{std::istream_iterator<std::string>(words), {}};
    argv.push_back(std::to_string(pid));
    tool_ = std::make_unique<fakes::Process>(std::move(argv), Sandbox::Env(), "/dev/stderr");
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

// Full sign-ins (auth through the double check, then get_random_key) against the agent process.
void BM_AgentProcessSignIn(benchmark::State& state) {
  Sandbox box;
  box.Prepare();
  // The first answer adopts the account (full name, group); the measured ones find it as the
  // directory has it.
  for (int i = 0; i < 3; ++i) {
    if (!SignInOnce()) {
      state.SkipWithError("a warm-up sign-in failed");
      return;
    }
  }
  if (box.PasswdLine().find(":Bench User:") == std::string::npos) {
    state.SkipWithError("the directory's answer was not applied to the local account");
    return;
  }
  const std::size_t fallbacksBefore = Count(box.AgentLog(), "fallback to get db user data");
  std::vector<double> latencies;
  int failed = 0;
  ProcessCpu before{}, after{};
  for (auto _ : state) {
    Attached attached(box.AgentPid());
    before = CpuOf(box.AgentPid());
    for (int i = 0; i < kSignIns; ++i) {
      const auto t0 = Clock::now();
      if (!SignInOnce()) ++failed;
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    after = CpuOf(box.AgentPid());
  }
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
}
BENCHMARK(BM_AgentProcessSignIn)->Iterations(1)->Unit(benchmark::kSecond);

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

}  // namespace

int main(int argc, char** argv) {
  return bench::Main(argc, argv, [](const bench::Results& r) {
    auto find = [&](const std::string& prefix) -> const bench::Result& {
      for (const auto& [name, res] : r) {
        if (name.rfind(prefix, 0) == 0) return res;
      }
      throw std::runtime_error("no result for " + prefix);
    };
    const auto& whole = find("BM_AgentProcessSignIn");
    const auto& thread = find("BM_HandshakeThreadOnly");
    const double floorUs = find("BM_SrpFloor").cpuNsPerIteration / 1e3;
    const double agentUs = whole.Counter("agent_cpu_us"), toolsUs = whole.Counter("tools_cpu_us");
    const double totalUs = agentUs + toolsUs;
    const double handshakeUs = thread.Counter("handshake_cpu_us");
    const std::string floor = fmt::format("{:.0f} us SRP floor", floorUs);
    return std::vector<bench::Row>{
        {"sign-in CPU per sign-in: agent process + its account tools (directory answers, adopted account)",
         fmt::format("{:.0f} us", totalUs), floor, totalUs / floorUs, "<= 2x floor (stretch 1.5x)",
         totalUs <= 2 * floorUs},
        {"  of which the agent process (every thread)", fmt::format("{:.0f} us", agentUs), floor, agentUs / floorUs},
        {"  of which account tools the agent started", fmt::format("{:.0f} us", toolsUs), "-", 0},
        {"sign-in wall time p50 / p99 (client side, whole sign-in)",
         fmt::format("{:.1f} / {:.1f} ms", whole.Counter("p50_us") / 1e3, whole.Counter("p99_us") / 1e3), "-", 0},
        {"handshake thread alone (in-process, no directory sync): sign-ins/s on one core",
         fmt::format("{:.0f}/s", 1e6 / handshakeUs), fmt::format("{:.0f}/s SRP floor", 1e6 / floorUs),
         floorUs / handshakeUs, "ratio >= 0.8", floorUs / handshakeUs >= 0.8},
    };
  });
}
