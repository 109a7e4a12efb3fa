#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "device_uuid/device_signature.hpp"
#include "fakes/temp_dir.hpp"

extern char** environ;
using namespace std::chrono_literals;

namespace {

// The agent in a sandbox: its own PROGRAMDATA and pipe folder, killed at the end whatever happens.
class AgentProcess {
 public:
  explicit AgentProcess(const fakes::TempDir& root) {
    std::string program = AGENT_PATH;
    char* argv[] = {program.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.rfind("PROGRAMDATA=", 0) != 0 && kv.rfind("ORBIX_PIPE_DIR=", 0) != 0) env.push_back(kv);
    }
    env.push_back("PROGRAMDATA=" + root.path().string());
    env.push_back("ORBIX_PIPE_DIR=" + (root / "run").string());
    std::filesystem::create_directories(root / "run");
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = (root / "agent.out").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~AgentProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Sends SIGTERM and waits at most limit; the exit status, or -1 when it did not stop.
  int Terminate(std::chrono::milliseconds limit) {
    kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = 0;
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A data folder as an installation leaves it.
void Install(const std::filesystem::path& d, const std::string& status) {
  std::filesystem::create_directories(d / "log");
  std::filesystem::create_directories(d / "data");
  fakes::WriteText(d / "device_status", status);
  fakes::WriteText(d / "config_version", "4");
  auto sig = device_uuid::CollectDeviceSignature();
  ASSERT_TRUE(sig) << sig.error().Message();
  ASSERT_TRUE(device_uuid::SaveToFile(d / "device_signature", *sig));
}

TEST(AgentProcess, StartsLogsWithCrLfAndStopsOnSigterm) {
  fakes::TempDir root;
  auto d = root.path() / "Brennock" / "OrbixIdentityAgent";
  Install(d, "newly_installed");
  AgentProcess agent(root);
  ASSERT_TRUE(WaitFor([&] { return fakes::ReadText(d / "device_status") == "reboot_needed"; }));
  ASSERT_TRUE(WaitFor([&] {
    return fakes::ReadText(d / "log" / "service.log").find("Service start with status") != std::string::npos;
  }));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.Terminate(30s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);

  const std::string log = fakes::ReadText(d / "log" / "service.log");
  EXPECT_NE(log.find("msg=\"====== Start service: 1.0.0-00203 ======\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"====== Stop service: 1.0.0-00203 ======\""), std::string::npos);
  size_t lines = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\n') {
      ++lines;
      EXPECT_TRUE(i > 0 && log[i - 1] == '\r') << "bare line feed at byte " << i;
    }
  }
  EXPECT_GT(lines, 3u);
  EXPECT_EQ(fakes::ReadText(d / "device_status"), "init");
  EXPECT_NE(fakes::ReadText(d / "log" / "stderr.txt").find("Init at "), std::string::npos);
}

TEST(AgentProcess, MissingSignatureFileEndsTheBodyButKeepsTheServiceUp) {
  fakes::TempDir root;
  auto d = root.path() / "Brennock" / "OrbixIdentityAgent";
  Install(d, "approved");
  std::filesystem::remove(d / "device_signature");
  AgentProcess agent(root);
  ASSERT_TRUE(WaitFor([&] {
    return fakes::ReadText(d / "log" / "service.log").find("checkDeviceSignature failed") != std::string::npos;
  }));
  EXPECT_EQ(agent.Terminate(30s), 0);
}

}  // namespace
