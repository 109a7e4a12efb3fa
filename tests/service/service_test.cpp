#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/stop.hpp"
#include "fakes/temp_dir.hpp"
#include "logger/logger.hpp"
#include "logger/stderr_file.hpp"
#include "service/service.hpp"
#include "service/state.hpp"
#include "utils/config.hpp"
#include "utils/device_status.hpp"
#include "utils/service_stop.hpp"

using namespace std::chrono_literals;

namespace {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetServiceStopForTest();
    utils::ResetDeviceStatus();
    utils::ResetConfigCache();
  }
  void TearDown() override {
    logger::ResetForTest();
    utils::ResetServiceStopForTest();
    utils::ResetDeviceStatus();
    utils::ResetConfigCache();
  }

  // Steps that record which threads ran; every thread waits for the stop signal.
  service::Steps RecordingSteps() {
    service::Steps s;
    s.initStdErrFile = logger::UseStdErrFileForTest;
    auto thread = [this](std::stop_token st) {
      ++threadsStarted;
      core::WaitForStop(st);
    };
    s.ipcThread = s.websocketThread = s.syncThread = thread;
    s.initRandomDb = [this] {
      dbsOpened = true;
      return core::Ok();
    };
    return s;
  }

  void WaitUntil(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(cond());
  }

  fakes::DataFolder d;
  std::atomic<int> threadsStarted{0};
  std::atomic<bool> dbsOpened{false};
};

TEST_F(ProgramTest, NewlyInstalledBecomesRebootNeededThenInitAtStop) {
  d.Write("device_status", "newly_installed");
  service::Program p(RecordingSteps());
  ASSERT_TRUE(p.Start());
  WaitUntil([&] { return threadsStarted == 3; });
  EXPECT_EQ(d.Read("device_status"), "reboot_needed");
  ASSERT_TRUE(p.Stop());
  EXPECT_EQ(d.Read("device_status"), "init");
  EXPECT_TRUE(utils::IsServiceAborted());
}

TEST_F(ProgramTest, RebootNeededAtStartBecomesInit) {
  d.Write("device_status", "reboot_needed");
  service::Program p(RecordingSteps());
  ASSERT_TRUE(p.Start());
  WaitUntil([&] { return threadsStarted == 3; });
  EXPECT_EQ(d.Read("device_status"), "init");
  ASSERT_TRUE(p.Stop());
}

TEST_F(ProgramTest, FinalStatusIdlesWithoutThreadsAndStopsAtOnce) {
  for (const char* status : {"removed", "device_signature_changed", "device_uuid_duplicated"}) {
    utils::ResetServiceStopForTest();
    d.Write("device_status", status);
    threadsStarted = 0;
    dbsOpened = false;
    service::Program p(RecordingSteps(), 5s);
    ASSERT_TRUE(p.Start());
    WaitUntil([&] { return utils::GetDeviceStatus() == status; });
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(threadsStarted, 0) << status;
    EXPECT_FALSE(dbsOpened) << status;
  }
}

TEST_F(ProgramTest, ChangedSignatureStoresTheStatusAndRunsTheRemoval) {
  d.Write("device_status", "approved");
  std::atomic<bool> quitRan{false};
  auto steps = RecordingSteps();
  steps.checkDeviceSignature = [] { return core::Result<bool>(true); };
  steps.doQuit = [&] { quitRan = true; };
  service::Program p(steps);
  ASSERT_TRUE(p.Start());
  WaitUntil([&] { return service::CurrentState() == "idle: the hardware signature changed"; });
  EXPECT_TRUE(quitRan);
  EXPECT_EQ(d.Read("device_status"), "device_signature_changed");
  EXPECT_EQ(threadsStarted, 0);
  ASSERT_TRUE(p.Stop());
}

// A start that cannot go on settles idle (the service manager is told it is ready, so it does
// not start it again and again) and says why, until it is stopped.
TEST_F(ProgramTest, AStartThatCannotGoOnSettlesIdleWithItsReasonUntilStopped) {
  struct Case {
    const char* name;
    std::function<void(service::Steps&)> arrange;
    std::vector<std::string> said;  // parts of the state, in order
  };
  const std::vector<Case> cases{
      {"a failed step",
       [](service::Steps& s) { s.updateConfig = [] { return core::Status(core::Fail("no config_version")); }; },
       {"idle: updater.ConfigUpdater failed (no config_version)"}},
      {"memory that cannot be locked",
       [](service::Steps& s) {
         s.checkLockedMemory = [] { return core::Status(core::Fail("memLock: mlock: Operation not permitted")); };
       },
       {"idle: memory cannot be locked (memLock: mlock: Operation not permitted)", "CAP_IPC_LOCK",
        "restart the agent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ResetServiceStopForTest();
    d.Write("device_status", "approved");
    threadsStarted = 0;
    dbsOpened = false;
    auto steps = RecordingSteps();
    c.arrange(steps);
    service::Program p(steps);
    ASSERT_TRUE(p.Start());
    WaitUntil([&] { return service::CurrentState().starts_with("idle: "); });
    std::size_t at = 0;
    for (const auto& part : c.said) {
      at = service::CurrentState().find(part, at);
      EXPECT_NE(at, std::string::npos) << part << " in " << service::CurrentState();
    }
    EXPECT_FALSE(p.BodyDone());
    EXPECT_EQ(threadsStarted, 0);
    EXPECT_FALSE(dbsOpened);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(p.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    WaitUntil([&] { return p.BodyDone(); });
  }
}

TEST_F(ProgramTest, StopGivesUpOnThreadsAfterItsLimit) {
  d.Write("device_status", "approved");
  auto steps = RecordingSteps();
  std::atomic<bool> release{false};
  steps.syncThread = [&](std::stop_token) {
    ++threadsStarted;
    while (!release) std::this_thread::sleep_for(1ms);  // ignores the stop signal
  };
  service::Program p(steps, 50ms);
  ASSERT_TRUE(p.Start());
  WaitUntil([&] { return threadsStarted == 3; });
  EXPECT_TRUE(p.Stop());
  release = true;
  WaitUntil([&] { return p.BodyDone(); });
}


// A stop request while a start-up step writes its file: Stop returns only after the step has
// finished (the process ends when Stop returns), and no later step or thread starts.
TEST_F(ProgramTest, StopDuringAStartUpStepWaitsForItAndEndsTheStartUp) {
  d.Write("device_status", "approved");
  auto steps = RecordingSteps();
  std::atomic<bool> entered{false}, finished{false}, signatureChecked{false};
  steps.updateConfig = [&] {
    entered = true;
    core::WaitForStop(utils::ServiceStopToken());
    // The rest of the write still takes a while after the stop request.
    std::this_thread::sleep_for(100ms);
    finished = true;
    return core::Ok();
  };
  steps.checkDeviceSignature = [&] {
    signatureChecked = true;
    return core::Result<bool>(false);
  };
  service::Program p(steps, 5s);
  ASSERT_TRUE(p.Start());
  WaitUntil([&] { return entered.load(); });
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.Stop());
  EXPECT_TRUE(finished) << "Stop returned in the middle of a start-up step";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  WaitUntil([&] { return p.BodyDone(); });
  EXPECT_FALSE(signatureChecked);
  EXPECT_FALSE(dbsOpened);
  EXPECT_EQ(threadsStarted, 0);
}

// A start-up step that outlasts the stop limit: Stop still returns after the limit.
TEST_F(ProgramTest, StopGivesUpOnAStartUpStepAfterItsLimit) {
  d.Write("device_status", "approved");
  auto steps = RecordingSteps();
  std::atomic<bool> entered{false}, release{false};
  steps.updateConfig = [&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);  // ignores the stop signal
    return core::Ok();
  };
  service::Program p(steps, 50ms);
  ASSERT_TRUE(p.Start());
  WaitUntil([&] { return entered.load(); });
  auto stopped = std::async(std::launch::async, [&] { return p.Stop(); });
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
  release = true;
  WaitUntil([&] { return p.BodyDone(); });
  EXPECT_EQ(threadsStarted, 0);
}

}  // namespace
