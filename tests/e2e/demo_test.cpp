// The demo as a newcomer uses it: "--keep" leaves the cloud and the agent up and prints what to
// go on with, a sign-in by hand with exactly what it printed works, and "--stop" leaves no
// process behind.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "sandbox.hpp"

namespace {

using e2e::Contains;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The environment of a shell that has none of the agent's settings.
std::vector<std::string> CleanEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    bool drop = false;
    for (const char* k : {"PROGRAMDATA=", "ORBIX_", "SSL_CERT_", "HTTPS_PROXY=", "HTTP_PROXY=", "https_proxy=",
                          "http_proxy=", "ASAN_OPTIONS=", "DEMO_", "BUILD_DIR="}) {
      drop = drop || kv.rfind(k, 0) == 0;
    }
    if (!drop) env.push_back(kv);
  }
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Reaps every orphan that reached this process; true once none is left.
bool NoDescendantLeft() {
  for (;;) {
    const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) continue;
    return pid < 0 && errno == ECHILD;
  }
}

TEST(Demo, KeepLeavesTheSystemUpForHandRunCommandsAndStopEndsIt) {
  // The demo's background processes outlive the script; as their subreaper this test sees
  // whether any of them is left after "--stop".
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  fakes::TempDir tmp;
  const fs::path sandbox = tmp / "demo";
  const auto demoEnv = CleanEnv({"DEMO_DIR=" + sandbox.string(), "DEMO_NO_BUILD=1", std::string("BUILD_DIR=") + BUILD_ROOT});

  const fs::path keepOut = tmp / "keep.out";
  {
    fakes::Process keep({"/bin/bash", DEMO_SCRIPT, "--keep"}, demoEnv, keepOut);
    ASSERT_EQ(keep.Wait(240s), 0) << fakes::ReadText(keepOut);
  }
  const std::string printed = fakes::ReadText(keepOut);
  EXPECT_TRUE(Contains(printed, "keep running")) << printed;
  // The demo ends with the status tool's view of the agent it started.
  EXPECT_TRUE(Contains(printed, "  orbix-status:\n")) << printed;
  EXPECT_TRUE(std::regex_search(printed, std::regex("\n    health +healthy \\(exit 0\\)\n"))) << printed;
  EXPECT_TRUE(std::regex_search(printed, std::regex("\n    cloud_session_up +yes\n"))) << printed;

  // Exactly what it printed: the export lines and the password.
  std::vector<std::string> exports;
  std::string password;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  export ", 0) == 0) exports.push_back(line.substr(9));
    if (line.rfind("alice's password: ", 0) == 0) password = line.substr(18);
  }
  ASSERT_FALSE(password.empty()) << printed;
  std::map<std::string, std::string> vars;
  for (const auto& e : exports) vars[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  for (const char* name : {"PROGRAMDATA", "ORBIX_PIPE_DIR", "ORBIX_REGISTRY_ROOT", "ORBIX_ACCOUNTS_ROOT",
                           "SSL_CERT_FILE", "PATH"}) {
    EXPECT_TRUE(vars.count(name)) << name << " not printed:\n" << printed;
  }
  EXPECT_EQ(fakes::ReadText(sandbox / "env.sh"), [&] {
    std::string text;
    for (const auto& e : exports) text += "export " + e + "\n";
    return text;
  }());
  std::vector<std::string> handEnv;
  for (const auto& [name, value] : vars) {
    if (name != "PATH") handEnv.push_back(name + "=" + value);
  }

  // A sign-in by hand, with the printed environment, against the agent that stayed up.
  const fs::path signinOut = tmp / "signin.out";
  {
    fakes::Process signin({CREDCLIENT_PATH, "signin", "--user", "alice", "--password-stdin"}, CleanEnv(handEnv),
                          signinOut, password + "\n");
    EXPECT_EQ(signin.Wait(60s), 0) << fakes::ReadText(signinOut);
  }
  EXPECT_TRUE(Contains(fakes::ReadText(signinOut), "signed in: alice")) << fakes::ReadText(signinOut);
  EXPECT_TRUE(fs::exists(sandbox / "kept.pids"));

  const fs::path stopOut = tmp / "stop.out";
  {
    fakes::Process stop({"/bin/bash", DEMO_SCRIPT, "--stop"}, demoEnv, stopOut);
    ASSERT_EQ(stop.Wait(60s), 0) << fakes::ReadText(stopOut);
  }
  const std::string stopped = fakes::ReadText(stopOut);
  EXPECT_TRUE(Contains(stopped, "agent (pid")) << stopped;
  EXPECT_TRUE(Contains(stopped, "cloud (pid")) << stopped;
  EXPECT_FALSE(Contains(stopped, "killed")) << stopped;
  EXPECT_TRUE(fakes::WaitFor(NoDescendantLeft, 30s)) << "a process of the demo is still running";
  EXPECT_FALSE(fs::exists(sandbox / "kept.pids"));
  EXPECT_FALSE(fs::exists(sandbox / "run" / "velkorn-service"));

  // A second --stop finds nothing to end.
  fakes::Process again({"/bin/bash", DEMO_SCRIPT, "--stop"}, demoEnv, stopOut);
  EXPECT_EQ(again.Wait(60s), 0);
  EXPECT_TRUE(Contains(fakes::ReadText(stopOut), "nothing to stop")) << fakes::ReadText(stopOut);
}

}  // namespace

// --stop after the kept processes ended on their own (killed, or the machine restarted) says so,
// without a shell error about the process that is gone.
TEST(Demo, StopAfterTheKeptProcessesEndedSaysSo) {
  fakes::TempDir tmp;
  const fs::path sandbox = tmp / "demo";
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  fakes::WriteText(sandbox / "kept.pids", "agent " + std::to_string(gone) + " TERM " AGENT_PATH "\n");
  const fs::path out = tmp / "stop.out";
  {
    fakes::Process stop({"/bin/bash", DEMO_SCRIPT, "--stop"}, CleanEnv({"DEMO_DIR=" + sandbox.string()}), out);
    EXPECT_EQ(stop.Wait(60s), 0) << fakes::ReadText(out);
  }
  EXPECT_EQ(fakes::ReadText(out), "agent (pid " + std::to_string(gone) + ") had already ended\n");
  EXPECT_FALSE(fs::exists(sandbox / "kept.pids"));
}
