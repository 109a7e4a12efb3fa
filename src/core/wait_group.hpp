#pragma once
// Counts running workers; Wait blocks until the count drops to zero.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace core {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(m_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // True when the count reached zero within d.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, d, [&] { return count_ <= 0; });
  }
  int Count() const {
    std::lock_guard lock(m_);
    return count_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace core
