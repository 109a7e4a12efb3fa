/*
 * Runs the real agent binary against a prepared data folder and judges it by the status files and
 * logs it leaves there. Install has to fill that folder before an AgentProcess is constructed,
 * because construction starts the process with its environment pointing into the temporary root.
 * The tests then poll the files until the awaited state appears, and only then send the stop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "device_uuid/device_signature.hpp"
#include "fakes/process.hpp"
#include "fakes/temp_dir.hpp"

extern char** environ;
using namespace std::chrono_literals;

namespace {

// The agent in a sandbox: its own PROGRAMDATA and pipe folder, killed at the end whatever happens.
class AgentProcess : public fakes::Process {
 public:
  explicit AgentProcess(const fakes::TempDir& root)
      : fakes::Process({AGENT_PATH}, Env(root), root / "agent.out") {}

 private:
  // Static because it runs while the base class is being initialised, before this object's own
  // part exists.
  static std::vector<std::string> Env(const fakes::TempDir& root) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      // Matches only at the start: PROGRAMDATA=/x is dropped, MY_PROGRAMDATA=/x stays. An
      // inherited value left in would stand ahead of the sandbox's own, and lookups commonly take
      // the first.
      if (kv.rfind("PROGRAMDATA=", 0) != 0 && kv.rfind("ORBIX_PIPE_DIR=", 0) != 0) env.push_back(kv);
    }
    env.push_back("PROGRAMDATA=" + root.path().string());
    env.push_back("ORBIX_PIPE_DIR=" + (root / "run").string());
    std::filesystem::create_directories(root / "run");
    return env;
  }
};

using fakes::WaitFor;

// A data folder as an installation leaves it.
void Install(const std::filesystem::path& d, const std::string& status) {
  std::filesystem::create_directories(d / "log");
  std::filesystem::create_directories(d / "data");
  fakes::WriteText(d / "device_status", status);
  fakes::WriteText(d / "config_version", "4");
  // Taken from the machine running the test, so the stored signature matches the hardware the
  // agent finds.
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
  // Terminate may wait 30 s, so a slow stop still yields an exit code; this tighter bound fails
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);

  const std::string log = fakes::ReadText(d / "log" / "service.log");
  EXPECT_NE(log.find("msg=\"====== Start service: 1.0.0-00203 ======\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"====== Stop service: 1.0.0-00203 ======\""), std::string::npos);
  EXPECT_EQ(log.find("stopping service timeout"), std::string::npos) << "a thread ignored the stop";
  size_t lines = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    // In "a\r\n" the feed at index 2 passes because index 1 is the return; i > 0 keeps i - 1 from
    // wrapping.
    if (log[i] == '\n') {
      ++lines;
      EXPECT_TRUE(i > 0 && log[i - 1] == '\r') << "bare line feed at byte " << i;
    }
  }
  EXPECT_GT(lines, 3u);
  // Read after the process has ended, so the status has moved on from reboot_needed and is final.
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
  // The body has ended; the service itself stays up until it is told to stop.
  EXPECT_FALSE(WaitFor([&] { return !agent.Running(); }, 2s)) << "the process ended with its body";
  EXPECT_EQ(agent.Terminate(30s), 0);
}

}  // namespace
