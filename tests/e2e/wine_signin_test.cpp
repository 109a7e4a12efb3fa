// The Windows programs end to end under Wine: the development cloud runs natively, its CA is
// trusted by the Windows programs through SSL_CERT_FILE; orbix-enroll.exe enrols the device,
// orbix-agent.exe runs in console mode and is approved, orbix-credclient.exe signs a directory
// user in through the named pipe, the "user_login_succeeded" event reaches the cloud, a second
// agent cannot take the pipe, and a console interrupt stops the agent; and the demo in its
// Windows form. Run by the Windows stage (scripts/test-windows.sh) with the Windows build folder
// in ORBIX_WINDOWS_BUILD_DIR; every process has a hard time limit. Under Wine a directory user
// has no local account (an account made by NetUserAdd lives only in the process that made it):
// a sign-in needs none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <regex>

#include "sandbox.hpp"
#include "wine.hpp"

namespace {

using e2e::Contains;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using e2e::wine::WinPath;

void Step(const char* name) { e2e::wine::Step("wine e2e", name); }

class WineSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("ORBIX_WINDOWS_BUILD_DIR");
    ASSERT_TRUE(build != nullptr && *build != '\0') << "ORBIX_WINDOWS_BUILD_DIR names the Windows build folder";
    windows_ = build;
    for (const auto& p : {Agent(), Enroll(), Cred()}) ASSERT_TRUE(fs::exists(p)) << p;
    const char* prefix = std::getenv("WINEPREFIX");
    prefix_ = prefix != nullptr && *prefix != '\0' ? fs::path(prefix) : windows_ / "wineprefix";
    pipeDir_ = "\\\\.\\pipe\\orbix-e2e-" + std::to_string(std::random_device{}() % 1000000);
  }

  fs::path Agent() const { return windows_ / "src" / "orbix-agent.exe"; }
  fs::path Enroll() const { return windows_ / "tools" / "enroll" / "orbix-enroll.exe"; }
  fs::path Cred() const { return windows_ / "tools" / "credclient" / "orbix-credclient.exe"; }
  fs::path Status() const { return windows_ / "tools" / "status" / "orbix-status.exe"; }
  // The Windows platform tests' program, which plays the other processes of a test.
  fs::path Helper() const { return windows_ / "tests" / "platform" / "test_platform.exe"; }
  fs::path ProgramData(int agent) const { return box_.Root() / (agent == 1 ? "programdata" : "programdata-2"); }
  fs::path D(int agent = 1) const { return ProgramData(agent) / "Brennock" / "OrbixIdentityAgent"; }
  std::string AgentLog(int agent = 1) const { return fakes::ReadText(D(agent) / "log" / "service.log"); }

  // The sandbox's environment with Windows paths, the build's Wine prefix and a pipe name space
  // of this test's own.
  std::vector<std::string> WineEnv(int agent = 1) const {
    auto env = e2e::wine::Environment(box_.Env(), prefix_);
    env.push_back("ORBIX_PROGRAMDATA=" + WinPath(ProgramData(agent)));
    env.push_back("ORBIX_PIPE_DIR=" + pipeDir_);
    if (certFile_) env.push_back("SSL_CERT_FILE=" + WinPath(box_.Cloud() / "ca.pem"));
    if (!serverAccount_.empty()) env.push_back("ORBIX_PIPE_SERVER_ACCOUNT=" + serverAccount_);
    return env;
  }
  e2e::RunResult RunWine(const fs::path& program, const std::vector<std::string>& args,
                         const std::optional<std::string>& input = std::nullopt) {
    return e2e::wine::Run(program.string(), args, WineEnv(),
                          box_.Root() / "logs" / ("wine-" + std::to_string(++runs_) + ".out"), input, 120s);
  }
  // Enrols agent 1's data folder with the cloud; the device's id, "" when that failed.
  std::string Enrol() {
    auto enrolled = RunWine(Enroll(), {"--tenant", e2e::Sandbox::kTenant, "--domain",
                                       "127.0.0.1:" + std::to_string(box_.Port()), "--status", "init", "--cloud-state",
                                       WinPath(box_.Cloud())});
    EXPECT_EQ(enrolled.rc, 0) << enrolled.out;
    std::string device;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(box_.Cloud() / "devices", ec)) device = e.path().stem().string();
    EXPECT_FALSE(device.empty()) << enrolled.out;
    return enrolled.rc == 0 ? device : std::string();
  }
  // Under Wine the agent does not run as LocalSystem: orbix-credclient.exe refuses the pipe and
  // names the account it found, which the test's clients then expect.
  void LearnServerAccount() {
    Step("orbix-credclient.exe refuses the pipe: under Wine the agent does not run as LocalSystem");
    e2e::RunResult refused;
    ASSERT_TRUE(fakes::WaitFor(
        [&] {
          refused = RunWine(Cred(), {"status"});
          serverAccount_ = e2e::wine::RefusedServerAccount(refused);
          return !serverAccount_.empty();
        },
        120s))
        << refused.out;
  }
  std::unique_ptr<fakes::Process> StartAgent(int agent) {
    return std::make_unique<fakes::Process>(e2e::wine::Command(Agent().string(), {}), WineEnv(agent),
                                            box_.Root() / "logs" / ("agent-" + std::to_string(agent) + ".out"));
  }

  e2e::Sandbox box_;
  fs::path windows_, prefix_;
  std::string pipeDir_;
  // The account the sign-in client expects of the pipe's server, once the test knows it.
  std::string serverAccount_;
  int runs_ = 0;
  bool certFile_ = true;  // the cloud's CA given to the programs as SSL_CERT_FILE
};

TEST_F(WineSignIn, EnrolApproveSignInThroughThePipeAndStopByConsoleInterrupt) {
  const e2e::DirectoryUser alice{"u-7-alice", "alice", "Corr3ct-horse", "Alice O'Brien-Smith"};

  Step("development cloud (native)");
  box_.StartCloud({alice});

  Step("enrol with orbix-enroll.exe");
  const std::string device = Enrol();
  ASSERT_FALSE(device.empty());
  // A second agent's data folder: this enrolment's copy, pointed at a cloud that is not there
  // so that it never competes for the device's session.
  fs::create_directories(D(2).parent_path());
  fs::copy(D(1), D(2), fs::copy_options::recursive);
  fakes::WriteText(D(2) / "domain", "127.0.0.1:9");

  Step("start orbix-agent.exe in console mode");
  auto agent = StartAgent(1);
  auto connected = [&] { return Contains(box_.Admin({"connections"}).out, device); };
  ASSERT_TRUE(fakes::WaitFor(connected, 120s)) << AgentLog();

  ASSERT_NO_FATAL_FAILURE(LearnServerAccount());

  Step("approve the device");
  auto approved = box_.Admin({"set-status", "--device", device, "--status", "updated", "--notify", "approve"});
  ASSERT_EQ(approved.rc, 0) << approved.out;
  ASSERT_TRUE(fakes::WaitFor([&] { return fakes::ReadText(D() / "device_status") == "approved"; }, 120s)) << AgentLog();
  ASSERT_TRUE(fakes::WaitFor([&] { return RunWine(Cred(), {"status"}).rc == 0; }, 120s)) << AgentLog();

  Step("a second orbix-agent.exe cannot take the pipe");
  {
    auto second = StartAgent(2);
    ASSERT_TRUE(fakes::WaitFor([&] { return Contains(AgentLog(2), "create ipc server failed: "); }, 120s)) << AgentLog(2);
    kill(second->Pid(), SIGINT);
    EXPECT_EQ(second->Wait(60s), 0) << AgentLog(2);
  }

  Step("sign alice in with orbix-credclient.exe through the named pipe");
  auto signin = RunWine(Cred(), {"signin", "--user", "alice", "--password-stdin"}, alice.password + "\n");
  ASSERT_EQ(signin.rc, 0) << signin.out << AgentLog();
  EXPECT_TRUE(Contains(signin.out, "signed in: alice")) << signin.out;
  EXPECT_TRUE(Contains(signin.out, "random key: 32 bytes")) << signin.out;
  EXPECT_TRUE(Contains(signin.out, "user_login_succeeded recorded")) << signin.out;

  Step("user_login_succeeded arrives at the cloud");
  const fs::path uploads = box_.Cloud() / "uploads" / device / "log.jsonl";
  // The journal is uploaded in batches, at most once a minute.
  ASSERT_TRUE(fakes::WaitFor([&] { return Contains(fakes::ReadText(uploads), "alice has signed in to"); }, 150s))
      << AgentLog();

  Step("stop by console interrupt");
  const auto mark = AgentLog().size();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(agent->Pid(), SIGINT), 0);
  const int rc = agent->Wait(60s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  ASSERT_EQ(rc, 0) << AgentLog();
  const std::string stopping = AgentLog().substr(mark);
  // The agent's own 5-second stop limit was kept: no thread had to be abandoned.
  EXPECT_TRUE(Contains(stopping, "Service stopping ...")) << stopping;
  EXPECT_TRUE(Contains(stopping, "====== Stop service: ")) << stopping;
  EXPECT_FALSE(Contains(stopping, "stopping service timeout")) << stopping;
  std::printf("[wine e2e] stopped in %lld ms\n", static_cast<long long>(took.count()));
}

// Without SSL_CERT_FILE the agent trusts what the machine's "ROOT" store holds, and only that;
// a local process that holds the pipe's name while the agent starts is named in the log and by
// orbix-status.exe, and keeps sign-ins out only until it ends.
TEST_F(WineSignIn, TrustsTheMachinesRootStoreAndOutlastsAPipeSquatter) {
  const e2e::DirectoryUser bob{"u-8-bob", "bob", "B0b-s3cret-Pass", "Bob Ó Briain"};
  for (const auto& p : {Helper(), Status()}) ASSERT_TRUE(fs::exists(p)) << p;

  Step("development cloud (native), its CA added to the machine's ROOT store");
  box_.StartCloud({bob});
  const std::string ca = WinPath(box_.Cloud() / "ca.pem");
  ASSERT_EQ(RunWine(Helper(), {"--child", "root-store", "add", ca}).rc, 0);
  // The prefix outlives the test: the CA leaves the store however the test ends.
  struct AtEnd {
    std::function<void()> f;
    ~AtEnd() {
      if (f) f();
    }
  } remove{[&] { RunWine(Helper(), {"--child", "root-store", "remove", ca}); }};
  certFile_ = false;

  Step("enrol");
  const std::string device = Enrol();
  ASSERT_FALSE(device.empty());

  Step("a local process holds the pipe's name");
  const fs::path holding = box_.Root() / "squatter";
  auto squatter = std::make_unique<fakes::Process>(
      e2e::wine::Command(Helper().string(), {"--child", "pipe-squat", pipeDir_ + "\\velkorn-service", WinPath(holding)}),
      WineEnv(),
      box_.Root() / "logs" / "squatter.out");
  ASSERT_TRUE(fakes::WaitFor([&] { return fakes::ReadText(holding) == "holding"; }, 120s))
      << fakes::ReadText(holding) << fakes::ReadText(box_.Root() / "logs" / "squatter.out");

  Step("orbix-agent.exe without SSL_CERT_FILE connects; the log and orbix-status.exe name the holder");
  auto agent = StartAgent(1);
  auto connected = [&] { return Contains(box_.Admin({"connections"}).out, device); };
  ASSERT_TRUE(fakes::WaitFor(connected, 120s)) << AgentLog();
  const std::string held = "another server already serves this pipe (process ";
  ASSERT_TRUE(fakes::WaitFor([&] { return Contains(AgentLog(), held); }, 120s)) << AgentLog();
  EXPECT_TRUE(Contains(AgentLog(), "test_platform.exe)")) << AgentLog();
  e2e::RunResult status;
  ASSERT_TRUE(fakes::WaitFor(
      [&] {
        status = RunWine(Status(), {});
        return Contains(status.out, held);
      },
      120s))
      << status.out;
  EXPECT_TRUE(Contains(status.out, "the sign-in pipe is not serving (create ipc server failed: ")) << status.out;
  for (const std::string& text : {AgentLog(), status.out}) {
    const auto at = text.find(held);
    std::printf("[wine e2e]   %s\n", text.substr(text.rfind('\n', at) + 1, text.find('\n', at) - text.rfind('\n', at) - 1).c_str());
  }
  EXPECT_EQ(status.rc, 1) << status.out;

  Step("the holder ends: sign-ins work without a restart");
  squatter.reset();
  ASSERT_TRUE(fakes::WaitFor([&] { return Contains(AgentLog(), "create ipc server: serving after "); }, 120s))
      << AgentLog();
  ASSERT_NO_FATAL_FAILURE(LearnServerAccount());
  auto approved = box_.Admin({"set-status", "--device", device, "--status", "updated", "--notify", "approve"});
  ASSERT_EQ(approved.rc, 0) << approved.out;
  ASSERT_TRUE(fakes::WaitFor([&] { return fakes::ReadText(D() / "device_status") == "approved"; }, 120s)) << AgentLog();
  ASSERT_TRUE(fakes::WaitFor([&] { return RunWine(Cred(), {"status"}).rc == 0; }, 120s)) << AgentLog();
  auto signin = RunWine(Cred(), {"signin", "--user", "bob", "--password-stdin"}, bob.password + "\n");
  ASSERT_EQ(signin.rc, 0) << signin.out << AgentLog();
  EXPECT_TRUE(Contains(signin.out, "signed in: bob")) << signin.out;

  Step("the CA leaves the ROOT store: the agent is refused");
  ASSERT_EQ(kill(agent->Pid(), SIGINT), 0);
  ASSERT_EQ(agent->Wait(60s), 0) << AgentLog();
  ASSERT_EQ(RunWine(Helper(), {"--child", "root-store", "remove", ca}).rc, 0);
  remove.f = nullptr;
  const auto mark = AgentLog().size();
  agent = StartAgent(1);
  ASSERT_TRUE(fakes::WaitFor([&] { return Contains(AgentLog().substr(mark), "certificate verify failed"); }, 120s))
      << AgentLog().substr(mark);
  EXPECT_FALSE(connected());
  ASSERT_EQ(kill(agent->Pid(), SIGINT), 0);
  EXPECT_EQ(agent->Wait(60s), 0) << AgentLog();
}

// Reaps every orphan that reached this process; true once none is left.
bool NoDescendantLeft() {
  for (;;) {
    const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) continue;
    return pid < 0 && errno == ECHILD;
  }
}

// "scripts/demo.sh --windows" with the programs of the two builds: every step's progress line,
// the sign-in and its event, and no process of the demo left afterwards.
TEST_F(WineSignIn, DemoRunsEveryStepWithTheWindowsPrograms) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::vector<std::string> env;
  for (auto& kv : WineEnv()) {
    if (kv.rfind("ORBIX_", 0) != 0 && kv.rfind("SSL_CERT_FILE=", 0) != 0) env.push_back(kv);
  }
  env.push_back("DEMO_DIR=" + (box_.Root() / "demo").string());
  env.push_back("DEMO_NO_BUILD=1");
  env.push_back(std::string("BUILD_DIR=") + BUILD_ROOT);
  env.push_back("WINDOWS_BUILD_DIR=" + windows_.string());
  const fs::path out = box_.Root() / "logs" / "demo.out";
  {
    fakes::Process demo({"/bin/bash", DEMO_SCRIPT, "--windows"}, env, out);
    ASSERT_EQ(demo.Wait(480s), 0) << fakes::ReadText(out);
  }
  const std::string printed = fakes::ReadText(out);
  for (int n = 1; n <= 11; ++n) {
    EXPECT_TRUE(std::regex_search(printed, std::regex("(^|\\n)\\[" + std::to_string(n) + "/11\\] [^\\n]* \\.\\.\\. ")))
        << "no progress line for step " << n << ":\n" << printed;
  }
  EXPECT_TRUE(Contains(printed, "skipped: no local account under Wine")) << printed;
  EXPECT_TRUE(Contains(printed, "random key: 32 bytes")) << printed;
  EXPECT_TRUE(Contains(printed, "wrong password: sign-in refused: code 3")) << printed;
  EXPECT_TRUE(Contains(printed, "\"event\":\"alice has signed in to")) << printed;
  // orbix-status.exe finds the agent under Wine by its process id and start.
  EXPECT_TRUE(std::regex_search(printed, std::regex("\\n    health +healthy \\(exit 0\\)\\n"))) << printed;
  EXPECT_TRUE(std::regex_search(printed, std::regex("\\n    agent_running +yes\\n"))) << printed;
  EXPECT_TRUE(Contains(printed, "stopping the agent and the cloud ... done")) << printed;
  EXPECT_TRUE(fakes::WaitFor(NoDescendantLeft, 30s)) << "a process of the demo is still running";
}

}  // namespace
