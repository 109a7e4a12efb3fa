/*
 * Checks the supervisor's helper functions and default options against tables of inputs and
 * expected results, without starting any supervisor. Most tests call a function and compare what
 * it returns. The report period test also depends on process-wide state, so it resets the
 * configuration cache around its temporary data folders.
 */
#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "service/supervisor.hpp"
#include "utils/config.hpp"

using namespace std::chrono_literals;

TEST(Supervisor, BackoffGrowsToTenSeconds) {
  // The expected delays follow 2^n - 1 seconds, capped at ten: three failures give 7, while four
  // would give 15 and are cut to 10.
  const std::pair<int, std::chrono::seconds> cases[] = {{0, 0s}, {1, 1s}, {2, 3s}, {3, 7s}, {4, 10s}, {9, 10s}};
  for (const auto& [failures, want] : cases) EXPECT_EQ(service::BackoffDelay(failures), want) << failures;
}

TEST(Supervisor, SystemStatusIsResentOnlyWhenItChanged) {
  // The usage labels are relative to the 1000 here, not to the 5000: 1009 is 0.9% more and stays
  // quiet, 1012 and 988 differ by 1.2% and trigger a report.
  const protocol::SystemStatus base{100, 5000, 1000, false, "10.0.0.2"};
  struct Case {
    const char* what;
    protocol::SystemStatus next;
    bool want;
  } cases[] = {
      {"unchanged", base, false},
      {"usage +0.9%", {100, 5000, 1009, false, "10.0.0.2"}, false},
      {"usage +1.2%", {100, 5000, 1012, false, "10.0.0.2"}, true},
      {"usage -1.2%", {100, 5000, 988, false, "10.0.0.2"}, true},
      {"reboot", {200, 5000, 1000, false, "10.0.0.2"}, true},
      {"bigger disk", {100, 6000, 1000, false, "10.0.0.2"}, true},
      {"encrypted", {100, 5000, 1000, true, "10.0.0.2"}, true},
      {"new address", {100, 5000, 1000, false, "10.0.0.3"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(service::needUpdateDeviceStatus(base, c.next), c.want) << c.what;
  // The first report of a process compares against all-zero values.
  EXPECT_TRUE(service::needUpdateDeviceStatus(protocol::SystemStatus{}, base));
}

TEST(Supervisor, DummyRoutesCoverEveryServedChannel) {
  auto route = service::getDummyRouteMap();
  for (const char* ch : {"notifyDevice", "deviceStatus", "deviceMetaKey", "user", "userChangedEvent",
                         "groupChangedEvent", "command", "error", "deviceUpgrade"}) {
    EXPECT_TRUE(route.contains(ch)) << ch;
  }
  // With the nine names above all present, this size proves that no other channel has a route.
  EXPECT_EQ(route.size(), 9u);
}

TEST(Supervisor, ReportPeriodComesFromTheConfiguration) {
  const struct {
    const char* value;  // nullptr: not configured
    std::chrono::seconds want;
  } cases[] = {{nullptr, 3600s}, {"4", 3600s}, {"5", 5s}, {"60", 60s}, {"hourly", 3600s}};
  for (const auto& c : cases) {
    fakes::DataFolder d;
    utils::ResetConfigCache();
    if (c.value) d.Write("report_status_period", c.value);
    EXPECT_EQ(service::Supervisor::DefaultOptions().reportPeriod, c.want) << (c.value ? c.value : "(none)");
  }
  utils::ResetConfigCache();
}
