#pragma once
// A lock that excludes threads of this process and any other process taking the same lock
// file, and the critical-section entry that takes it with retries, a limit and the stop signal.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/file.hpp"

namespace utils {

class ISystemLock {
 public:
  virtual ~ISystemLock() = default;
  virtual core::Status Lock() = 0;
  // core::kFileLockLocked when the limit passed.
  virtual core::Status TryLock(std::chrono::nanoseconds limit) = 0;
  // Only after a successful Lock or TryLock of the same thread.
  virtual core::Status Unlock() = 0;
};

// An in-process mutex with a timed TryLock. Built from a mutex and a condition variable, as
// std::timed_mutex waits in pthread_mutex_clocklock, which ThreadSanitizer cannot see.
class Mutex {
 public:
  void Lock() {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return !held_; });
    held_ = true;
  }
  bool TryLock(std::chrono::nanoseconds limit) {
    std::unique_lock g(m_);
    if (!cv_.wait_for(g, limit, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void Unlock() {
    {
      std::lock_guard g(m_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

class SystemLock : public ISystemLock {
 public:
  explicit SystemLock(std::filesystem::path filename) : filename_(std::move(filename)) {}
  core::Status Lock() override;
  core::Status TryLock(std::chrono::nanoseconds limit) override;
  core::Status Unlock() override;
  const std::filesystem::path& Filename() const { return filename_; }

 private:
  core::Status lockWithTimeout(std::optional<std::chrono::steady_clock::time_point> deadline);

  std::filesystem::path filename_;
  std::optional<platform::FileLock> handle_;
  Mutex m_;
};

// The lock file is D/<name> when D exists, else <name> in the current directory.
std::filesystem::path getLockPath(std::string_view name);
std::unique_ptr<ISystemLock> NewSystemLock(std::string_view name);

inline constexpr std::chrono::milliseconds kCriticalAttempt{500};

// Takes the lock in attempts of 500 ms until the limit; core::kServiceAborted when the
// service stop signal fires between attempts. A negative limit waits without limit.
// waiting, when given, runs once if the first attempt finds the lock held.
core::Status EnterCritical(ISystemLock& lock, std::chrono::nanoseconds limit,
                           const std::function<void()>& waiting = {});
core::Status LeaveCritical(ISystemLock& lock);

}  // namespace utils
