#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/json.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "platform/process_identity.hpp"
#include "status/writer.hpp"
#include "utils/files.hpp"

namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

struct World {
  std::atomic<std::int64_t> now{1'800'000'000};
  std::atomic<bool> up{false};
  std::atomic<int> failures{0};

  status::Sources Sources() {
    status::Sources s;
    s.state = [] { return std::string("connected to id.example.test:8443: approved"); };
    s.deviceStatus = [] { return std::string("approved"); };
    s.tenant = [] { return std::string("t-9f2 ÉQ"); };
    s.host = [] { return std::string("id.example.test:8443"); };
    s.sessionUp = [this] { return up.load(); };
    s.masterKeyHeld = [] { return true; };
    s.verifierDbReady = [] { return false; };
    s.journalWaiting = [] { return std::optional<std::int64_t>(7); };
    s.users = [] {
      return std::vector<status::CachedUser>{{"o'brien.j", "Active", 1'799'990'000}, {"zoë", "Disabled", 0}};
    };
    s.offlinePolicy = [] { return status::OfflineSettings{14, 3, 10}; };
    s.signInPipe = [] { return std::string("not serving (create ipc server failed: taken)"); };
    s.writeFailed = [this](const core::Error&) { ++failures; };
    return s;
  }
  status::Writer::Clock ClockFn() {
    return [this] { return Clock::time_point(seconds(now.load())); };
  }
};

TEST(StatusSnapshot, EveryFactReadsBackFromAnOwnerOnlyFileWithoutSecretFields) {
  fakes::TempDir tmp;
  World w;
  const auto file = tmp / "agent_status.json";
  status::Writer writer(file, w.Sources(), w.ClockFn(), seconds(30));
  status::RecordSync(Clock::time_point(seconds(1'799'999'000)));
  ASSERT_TRUE(writer.WriteNow());
  EXPECT_TRUE(fakes::OwnerOnlyMode(file));
  auto s = status::ReadSnapshot(file);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->pid, platform::CurrentProcessId());
  EXPECT_NE(s->process_start, 0u);
  EXPECT_EQ(platform::ProcessStartStamp(s->pid), s->process_start);
  EXPECT_EQ(s->started_at, 1'800'000'000);
  EXPECT_EQ(s->written_at, 1'800'000'000);
  EXPECT_EQ(s->refresh_seconds, 30);
  EXPECT_EQ(s->state, "connected to id.example.test:8443: approved");
  EXPECT_EQ(s->device_status, "approved");
  EXPECT_EQ(s->tenant, "t-9f2 ÉQ");
  EXPECT_EQ(s->host, "id.example.test:8443");
  EXPECT_TRUE(s->master_key_held);
  EXPECT_FALSE(s->verifier_db_ready);
  EXPECT_EQ(s->last_sync, 1'799'999'000);
  EXPECT_EQ(s->journal_waiting, 7);
  EXPECT_EQ(s->users, (std::vector<status::CachedUser>{{"o'brien.j", "Active", 1'799'990'000}, {"zoë", "Disabled", 0}}));
  EXPECT_EQ(s->offline_policy, (status::OfflineSettings{14, 3, 10}));
  EXPECT_EQ(s->sign_in_pipe, "not serving (create ipc server failed: taken)");
  // A user entry carries its name, status and last sign-in and nothing else.
  auto j = core::json::Json::parse(fakes::ReadText(file));
  for (const auto& u : j["users"]) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : u.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "status", "last_sign_in"}));
  }
}

// The session's time is the moment of its last change the writer saw, not of each write.
TEST(StatusSnapshot, SessionSinceIsTheTimeOfTheLastChange) {
  fakes::TempDir tmp;
  World w;
  status::Writer writer(tmp / "s.json", w.Sources(), w.ClockFn(), seconds(30));
  struct Step {
    std::int64_t at;
    bool up;
    std::int64_t since;
  };
  const Step steps[] = {
      {1'800'000'000, false, 0},              // never up yet
      {1'800'000'100, true, 1'800'000'100},   // came up
      {1'800'000'200, true, 1'800'000'100},   // still up: unchanged
      {1'800'000'300, false, 1'800'000'300},  // went down
      {1'800'000'400, false, 1'800'000'300},
      {1'800'000'500, true, 1'800'000'500},
  };
  for (const auto& st : steps) {
    w.now = st.at;
    w.up = st.up;
    // Collect alone notices the change by comparing with the state it saw last, so the steps
    // depend on their order and no file is written.
    auto s = writer.Collect();
    EXPECT_EQ(s.cloud_session_up, st.up) << st.at;
    EXPECT_EQ(s.cloud_session_since, st.since) << st.at;
  }
}

TEST(StatusSnapshot, AFailedWriteKeepsTheOldFileAndIsReportedOncePerRun) {
  fakes::TempDir tmp;
  World w;
  const auto file = tmp / "agent_status.json";
  status::Writer writer(file, w.Sources(), w.ClockFn(), seconds(30));
  ASSERT_TRUE(writer.WriteNow());
  const std::string before = fakes::ReadText(file);
  utils::SetReplaceFaultForTest([](const std::filesystem::path&) { return core::Fail(core::Errorf("disk full")); });
  // Moves the clock on, so a write that got through would change written_at and show up in the
  // comparison with the old text.
  w.now = w.now + 60;
  EXPECT_FALSE(writer.WriteNow());
  EXPECT_FALSE(writer.WriteNow());
  EXPECT_EQ(fakes::ReadText(file), before);
  // Two failures in a row give one report. The successful write below ends that run, so the next
  // failure is reported again and the count becomes 2.
  EXPECT_EQ(w.failures.load(), 1);
  // Cleared before the ASSERT, which may leave the test early; the fault would otherwise carry
  // over into later tests.
  utils::SetReplaceFaultForTest(nullptr);
  ASSERT_TRUE(writer.WriteNow());
  EXPECT_EQ(status::ReadSnapshot(file)->written_at, w.now.load());
  utils::SetReplaceFaultForTest([](const std::filesystem::path&) { return core::Fail(core::Errorf("disk full")); });
  EXPECT_FALSE(writer.WriteNow());
  utils::SetReplaceFaultForTest(nullptr);
  EXPECT_EQ(w.failures.load(), 2);
}

// Run writes at once and again on a poke, long before its refresh period, and ends on stop.
TEST(StatusSnapshot, RunWritesAtStartAndOnEveryPoke) {
  fakes::TempDir tmp;
  World w;
  const auto file = tmp / "agent_status.json";
  // With a period of one hour, a write seen within the 30 s waits can come only from the start or
  // from a poke.
  status::Writer writer(file, w.Sources(), w.ClockFn(), std::chrono::hours(1));
  // Declared last, so on an early return the thread is stopped and joined before the writer, World
  // and folder it uses are destroyed.
  std::jthread t([&](std::stop_token st) { writer.Run(st); });
  // A file that is not there yet reads as an error and counts as "not yet", so the wait tries
  // again.
  const auto snapshotSays = [&](bool up) {
    auto s = status::ReadSnapshot(file);
    return s && s->cloud_session_up == up;
  };
  ASSERT_TRUE(fakes::WaitFor([&] { return snapshotSays(false); }, seconds(30)));
  w.up = true;
  ASSERT_TRUE(fakes::WaitFor(
      [&] {
        status::Poke();  // the process-wide poke reaches the running writer
        return snapshotSays(true);
      },
      seconds(30)));
  // The join returns promptly only if the stop request wakes Run from its hour-long wait.
  t.request_stop();
  t.join();
  status::Poke();  // no writer runs now: nothing happens
}

}  // namespace
