#pragma once
// Waits that a stop token interrupts, instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace core {

// Sleeps for d; returns false at once when the token fires first.
template <typename Rep, typename Period>
bool SleepFor(std::stop_token st, std::chrono::duration<Rep, Period> d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, st, d, [] { return false; }) && !st.stop_requested();
}

// Blocks until the token fires.
inline void WaitForStop(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, st, [] { return false; });
}

}  // namespace core
