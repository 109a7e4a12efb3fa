#pragma once
// Waiting for a condition in a test, with a hard limit instead of a fixed delay.
#include <chrono>
#include <functional>
#include <thread>

namespace fakes {

// Polls cond until it holds or limit has passed; the last answer of cond.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace fakes
