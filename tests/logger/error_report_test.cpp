/*
 * Drives the rule for when an error report is due, using a clock that moves only when a test moves
 * it. An error starts a ten-second wait, and a sent report blocks the next one for a day; both
 * must have passed. The last test goes through the real loggers to the report state shared by the
 * process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "logger/error_report.hpp"
#include "logger/logger.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono;
using TimePoint = system_clock::time_point;

// The returned function holds a pointer to this object, so the clock must outlive whatever it is
// given to; moving now is seen at once.
struct FakeClock {
  TimePoint now = sys_days{year{2024} / 1 / 1} + 12h;
  logger::Clock fn() {
    return [this] { return now; };
  }
};

TEST(ErrorReport, NoErrorNoReport) {
  FakeClock clock;
  logger::ErrorReport r(clock.fn());
  EXPECT_FALSE(r.NeedReport());
  clock.now += 48h;
  EXPECT_FALSE(r.NeedReport());
}

TEST(ErrorReport, WaitsTenSecondsAfterTheFirstErrorThenOnceADay) {
  FakeClock clock;
  logger::ErrorReport r(clock.fn());
  const TimePoint t = clock.now;
  r.NotifyErrorFired();

  clock.now = t + 5s;
  r.NotifyErrorFired();  // a later error keeps the earliest time
  // One nanosecond short of the limit, counted from the first error. Had the error at 5s restarted
  // the wait, the report would not be due until 15s.
  clock.now = t + 10s - 1ns;
  EXPECT_FALSE(r.NeedReport());
  clock.now = t + 10s;
  EXPECT_TRUE(r.NeedReport());
  clock.now = t + 3h;
  EXPECT_TRUE(r.NeedReport()) << "stays due until a report is sent";

  const TimePoint sent = clock.now;
  r.SetLastErrorSent(sent);
  EXPECT_FALSE(r.NeedReport());

  clock.now = sent + 1h;
  r.NotifyErrorFired();
  // The ten seconds ended long ago, so only the day since the last report holds this one back.
  clock.now = sent + 24h - 1ns;
  EXPECT_FALSE(r.NeedReport()) << "at most one report a day";
  clock.now = sent + 24h;
  EXPECT_TRUE(r.NeedReport());
}

TEST(ErrorReport, ErrorJustAfterTheDayStillWaitsTenSeconds) {
  FakeClock clock;
  logger::ErrorReport r(clock.fn());
  const TimePoint sent = clock.now;
  r.SetLastErrorSent(sent);
  // The day is already over, which leaves the new error's own ten seconds as the only wait.
  clock.now = sent + 25h;
  r.NotifyErrorFired();
  EXPECT_FALSE(r.NeedReport());
  clock.now += 10s;
  EXPECT_TRUE(r.NeedReport());
}

class ErrorHook : public logger_test::LoggerFixture {
 protected:
  FakeClock clock_;  // outlives the reset in TearDown that unhooks it
};

// Only entries from error upwards that pass the logger's level start the report clock.
TEST_F(ErrorHook, ErrorLevelEntriesNotifyTheProcessState) {
  auto& clock = clock_;
  logger::ProcessErrorReport().SetClock(clock.fn());
  auto& lg = logger::NewWithPath("test_hook", "");
  logger::ResetLogPathAndLogLevel(dir_ / "service.log", dir_ / "none.debug");
  const TimePoint t = clock.now;
  clock.now += 1h;  // any later notification would show as a later start

  // Level 6 lets even trace entries through, so it is their severity, not the filter, that keeps
  // them from counting.
  lg.SetLevel(6);
  LOG_WARN(lg, "warning");
  LOG_INFO(lg, "info");
  LOG_DEBUG(lg, "debug");
  LOG_TRACE(lg, "trace");
  clock.now += 1h;
  EXPECT_FALSE(logger::NeedReport());

  // At level 1 an error, which is level 2, is filtered out, while the fatal entry below still
  // passes.
  lg.SetLevel(1);
  LOG_ERROR(lg, "suppressed error");
  clock.now += 1h;
  EXPECT_FALSE(logger::NeedReport());

  clock.now = t;
  LOG_FATAL(lg, "fatal");
  clock.now = t + 9s;
  EXPECT_FALSE(logger::NeedReport());
  clock.now = t + 10s;
  EXPECT_TRUE(logger::NeedReport());
  logger::SetLastErrorSent(clock.now);
  EXPECT_FALSE(logger::NeedReport());
}

}  // namespace
