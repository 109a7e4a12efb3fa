// The periodic sync thread: the two-way sync period and the log report after an error, on an
// injected clock with a fast tick.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/fake_conversation.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/temp_dir.hpp"
#include "logger/error_report.hpp"
#include "protocol/records.hpp"
#include "service/log.hpp"
#include "service/supervisor.hpp"
#include "utils/config.hpp"
#include "utils/device_status.hpp"
#include "utils/flag_watcher.hpp"
#include "websocket/conversation.hpp"

namespace {

using namespace std::chrono_literals;

// Polls on the real steady clock, not the injected one. The condition is tested before the
// deadline, so one that turns true during the last sleep still counts as success.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Stands in for the real sync service and only counts calls, split by the locally flag. The
// counters are atomic because the sync thread raises them while the test thread reads them.
class CountingSync final : public handler::ISyncService {
 public:
  core::Status SyncUser(bool locally) override {
    (locally ? local : remote)++;
    return core::Ok();
  }
  std::atomic<int> local{0};
  std::atomic<int> remote{0};
};

TEST(SyncThreadPeriod, ComesFromTheConfiguration) {
  const struct {
    const char* value;  // nullptr: not configured
    std::chrono::seconds want;
  } cases[] = {{nullptr, 43200s}, {"4", 43200s}, {"5", 5s}, {"600", 600s}, {"ten", 43200s}, {"-30", 43200s}};
  for (const auto& c : cases) {
    fakes::DataFolder d;
    utils::ResetConfigCache();
    if (c.value) d.Write("2way_sync_period", c.value);
    EXPECT_EQ(service::DefaultSyncThreadOptions().period, c.want) << (c.value ? c.value : "(none)");
  }
  utils::ResetConfigCache();
}

class SyncThread : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetConfigCache();
    utils::ResetDeviceStatus();
    utils::Flags().Clear();
    logger::ProcessErrorReport().Reset();
    logger::ProcessErrorReport().SetClock([this] { return ReportNow(); });
  }
  void TearDown() override {
    // The thread has to end first: it still uses the flags, the status and the report clock that
    // the next lines reset. The clock is then detached because its lambda captures this fixture.
    Stop();
    logger::ProcessErrorReport().SetClock(nullptr);
    logger::ProcessErrorReport().Reset();
    utils::Flags().Clear();
    utils::ResetDeviceStatus();
    utils::ResetConfigCache();
  }

  // Runs the loop on a clock that moves only through Advance, while the 1 ms tick keeps it passing
  // quickly in real time.
  void Start(std::chrono::seconds period) {
    service::SyncThreadOptions o;
    o.syncService = sync_;
    o.period = period;
    o.tick = 1ms;
    o.now = [this] {
      // Counting clock reads is how Ticks knows that the loop is still turning.
      ++ticks_;
      return start_ + std::chrono::steady_clock::duration(elapsed_.load());
    };
    // The options are captured by value because the thread outlives this call, and with it the
    // local o.
    thread_ = std::jthread([this, o](std::stop_token st) { service::startSyncThread(st, o); });
  }
  void Stop() {
    // Lets TearDown call Stop again after a test has already stopped the thread itself, or has
    // never started it.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }
  // Time adds up over the whole test and is not rewound by Start, so a second thread begins at the
  // time the first one reached.
  void Advance(std::chrono::seconds d) {
    elapsed_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  }
  // Lets a few ticks pass, so that whatever they would do is done.
  void Ticks(int n = 3) {
    // The counter rises when the clock is read, before the loop acts on that reading. One more
    // tick would therefore not show that the work is done, hence the default of three.
    const int target = ticks_ + n;
    ASSERT_TRUE(WaitUntil([&] { return ticks_ >= target; }));
  }
  // Error reports run on this separate clock, set through reportElapsed_; Advance does not move
  // it.
  std::chrono::system_clock::time_point ReportNow() const {
    return reportBase_ + std::chrono::seconds(reportElapsed_.load());
  }
  static void Approve() {
    ASSERT_TRUE(utils::SetDeviceStatus("approved"));
    utils::Flags().Set({utils::DeviceStatusReady});
  }

  fakes::DataFolder d_;
  fakes::LogCapture logs_{"lib_service=5", [] { service::Log(); }};
  std::shared_ptr<fakes::FakeConversation> conversation_ = std::make_shared<fakes::FakeConversation>();
  websocket::ScopedConversation scoped_{conversation_};
  std::shared_ptr<CountingSync> sync_ = std::make_shared<CountingSync>();
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Held as a raw count, since an atomic integer supports += and an atomic duration does not.
  std::atomic<std::chrono::steady_clock::rep> elapsed_{0};
  std::atomic<int> ticks_{0};
  const std::chrono::system_clock::time_point reportBase_ = std::chrono::system_clock::now();
  std::atomic<int> reportElapsed_{0};
  // Declared last so that it is destroyed first: the jthread destructor requests a stop and joins
  // while the members its lambdas use still exist.
  std::jthread thread_;
};

TEST_F(SyncThread, SyncsLocallyOncePerPeriodWhileApproved) {
  Approve();
  Start(100s);
  // 100 s is logged as 1m40s. Waiting for that line makes sure the loop is running before the
  // clock is moved.
  ASSERT_TRUE(logs_.WaitFor("Sync period: 1m40s"));
  Ticks();
  Advance(99s);
  Ticks();
  EXPECT_EQ(sync_->local.load(), 0) << "no sync within the first period";
  Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return sync_->local == 1; }));
  Ticks();
  // The clock now stands at 199 s, 99 s after the sync at 100 s; the next single second completes
  // the second period.
  Advance(99s);
  Ticks();
  EXPECT_EQ(sync_->local.load(), 1) << "the period counts from the last sync";
  Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return sync_->local == 2; }));
  EXPECT_EQ(sync_->remote.load(), 0);
}

// A device that is not yet approved, or whose status has not arrived, gets no periodic sync; it
// gets one at the first tick after that changes, when the period has passed meanwhile.
TEST_F(SyncThread, WaitsForAnApprovedStatus) {
  const struct {
    const char* what;
    const char* status;
    bool ready;
  } cases[] = {{"staged", "staged", true}, {"status not ready", "approved", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(utils::SetDeviceStatus(c.status));
    if (c.ready) utils::Flags().Set({utils::DeviceStatusReady});
    sync_->local = 0;
    Start(100s);
    Ticks();
    // Five whole periods go by, yet only one sync is expected after approval: missed periods are
    // not made up one by one.
    Advance(500s);
    Ticks();
    EXPECT_EQ(sync_->local.load(), 0);
    Approve();
    ASSERT_TRUE(WaitUntil([&] { return sync_->local == 1; }));
    Ticks();
    EXPECT_EQ(sync_->local.load(), 1);
    Stop();
    // Approve has set the ready flag, and the second case must begin without it.
    utils::Flags().Clear();
  }
}

TEST_F(SyncThread, SendsTheLogTailsOnceConnectedAfterAnError) {
  d_.Write("log/service.log", "first\r\nsecond\r\n");
  d_.Write("log/stderr.txt", "panic: boom");
  logger::NotifyErrorFired();
  reportElapsed_ = 11;
  // The sync clock is never advanced in this test, so the 12 h period cannot elapse and only the
  // report is exercised.
  Start(12h);

  // Not connected: the report waits.
  Ticks();
  EXPECT_TRUE(conversation_->SentMessages().empty());
  EXPECT_TRUE(logger::NeedReport());

  utils::Flags().Set({utils::Connected});
  ASSERT_TRUE(WaitUntil([&] { return conversation_->SentMessages().size() == 2; }));
  Ticks();
  auto sent = conversation_->SentMessages();
  ASSERT_EQ(sent.size(), 2u) << "one report per error";
  // Keyed by file name, so the test does not depend on the order in which the two logs are sent.
  std::map<std::string, std::vector<std::string>> files;
  for (const auto& m : sent) {
    EXPECT_EQ(m.channel, "deviceLog");
    auto msg = m.As<protocol::DeviceLogMessage>();
    files[msg.File] = msg.Logs.value_or(std::vector<std::string>{});
  }
  // The text is split at line ends with the carriage returns removed. The final line end leaves an
  // empty last entry, which stderr.txt, having none, does not get.
  EXPECT_EQ(files["service.log"], (std::vector<std::string>{"first", "second", ""}));
  EXPECT_EQ(files["stderr.txt"], (std::vector<std::string>{"panic: boom"}));
  EXPECT_FALSE(logger::NeedReport());
  EXPECT_EQ(logs_.Count("!!!!!!!! really send log report once"), 1);

  // A new error the same day waits for the daily limit.
  logger::NotifyErrorFired();
  reportElapsed_ = 3600;
  // Without these passes the size check could succeed simply because the thread had not yet looked
  // at the new error.
  Ticks();
  EXPECT_EQ(conversation_->SentMessages().size(), 2u);
}

TEST_F(SyncThread, ReportThatCannotBeQueuedCountsAsSent) {
  d_.Write("log/service.log", "line\n");
  conversation_->FailWith(websocket::kMessageDropped);
  logger::NotifyErrorFired();
  reportElapsed_ = 11;
  // Connected before the start, so the report is not held back and its failure to be queued is
  // what gets tested.
  utils::Flags().Set({utils::Connected});
  Start(12h);
  ASSERT_TRUE(logs_.WaitFor("really send log report once"));
  // The log line may appear before the pending report is cleared, so this is waited for rather
  // than checked at once.
  ASSERT_TRUE(WaitUntil([] { return !logger::NeedReport(); }));
  Ticks();
  // Still one after further ticks: the failed report is not tried again on each pass.
  EXPECT_EQ(logs_.Count("!!!!!!!! really send log report once"), 1);
  EXPECT_TRUE(conversation_->SentMessages().empty());
}

}  // namespace
