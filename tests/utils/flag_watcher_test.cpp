/*
 * Covers waiting for a named flag to reach a wanted value, with a time limit, without one, or
 * until a stop is requested, and the process-wide stop signal of the service.
 */
#include <gtest/gtest.h>

#include <thread>

#include "utils/flag_watcher.hpp"
#include "utils/service_stop.hpp"

using namespace std::chrono_literals;

TEST(FlagWatcher, WaitLimits) {
  utils::FlagWatcher w;
  EXPECT_FALSE(w.Get(utils::Connected));
  EXPECT_TRUE(w.Wait(utils::Connected, false, std::nullopt, 0ms));  // already as wanted
  EXPECT_FALSE(w.Wait(utils::Connected, true, std::nullopt, 0ms));  // one read, no wait
  w.Set({utils::Connected, utils::MasterKeyReady});
  EXPECT_TRUE(w.Get(utils::MasterKeyReady));
  w.Unset({utils::MasterKeyReady});
  EXPECT_FALSE(w.Get(utils::MasterKeyReady));
  EXPECT_TRUE(w.Get(utils::Connected));
}

TEST(FlagWatcher, NegativeLimitWaitsUntilTheFlagChanges) {
  utils::FlagWatcher w;
  // The flag may be set before or after the wait begins, so Wait has to look at the current value
  // as well as at changes.
  std::jthread setter([&] { w.Set({utils::VerifierDbReady}); });
  EXPECT_TRUE(w.Wait(utils::VerifierDbReady, true, std::nullopt, -1ms));
}

TEST(FlagWatcher, StopTokenEndsTheWait) {
  utils::FlagWatcher w;
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  // With a negative limit only the flag or the token can end the wait; false tells the caller that
  // the flag never got there.
  EXPECT_FALSE(w.Wait(utils::DeviceStatusReady, true, stop.get_token(), -1ms));
}

TEST(ServiceStop, FiresOnceAndIsTestedWithoutBlocking) {
  utils::ResetServiceStopForTest();
  auto token = utils::ServiceStopToken();
  EXPECT_FALSE(utils::IsServiceAborted());
  utils::FireServiceStop();
  EXPECT_TRUE(utils::IsServiceAborted());
  EXPECT_TRUE(token.stop_requested());
  utils::ResetServiceStopForTest();
  EXPECT_FALSE(utils::IsServiceAborted());
}
