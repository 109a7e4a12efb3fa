#pragma once
// The service stop signal: fired once by Stop, watched by every long-lived loop.
#include <stop_token>

namespace utils {

std::stop_token ServiceStopToken();
void FireServiceStop();
// Non-blocking test of the stop signal.
bool IsServiceAborted();
// A fresh, unfired signal (tests only).
void ResetServiceStopForTest();

}  // namespace utils
