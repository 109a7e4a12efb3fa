/*
 * Combines an in-process mutex with a lock file, so that one lock excludes both threads and
 * processes. The mutex is taken first and released last; its holder alone touches the file handle.
 * EnterCritical builds on TryLock, splitting a long wait into short attempts so that it can look
 * at the service stop signal in between.
 */
#include "utils/system_lock.hpp"

#include "utils/data_folder.hpp"
#include "utils/files.hpp"
#include "utils/log.hpp"
#include "utils/service_stop.hpp"

namespace utils {

// Call only with m_ held, since handle_ has no guard of its own.
core::Status SystemLock::lockWithTimeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto lock = platform::FileLock::Acquire(filename_, deadline);
  if (!lock) return core::Fail(lock.error());
  handle_.emplace(std::move(*lock));
  return {};
}

core::Status SystemLock::Lock() {
  m_.Lock();
  if (auto st = lockWithTimeout(std::nullopt); !st) {
    // Without this, a failed file lock would leave the mutex held and block every later caller in
    // this process.
    m_.Unlock();
    return st;
  }
  return {};
}

core::Status SystemLock::TryLock(std::chrono::nanoseconds limit) {
  // Fixed before the mutex wait so that both waits share one limit: with 500 ms, a 300 ms wait for
  // the mutex leaves 200 ms for the file.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!m_.TryLock(limit)) return core::Fail(core::kFileLockLocked);
  // The file is tried once even when the wait above used up the limit (a zero limit: one look).
  if (auto st = lockWithTimeout(deadline); !st) {
    m_.Unlock();
    return st;
  }
  return {};
}

core::Status SystemLock::Unlock() {
  core::Status result;
  if (handle_) {
    std::optional<core::Error> removeError;
    result = handle_->Release(&removeError);
    if (removeError) LOG_ERROR(Log(), "Remove file lock: {}", *removeError);
    // The handle must be empty before the mutex is released, as the next holder fills it again. A
    // failure to remove the file is only logged.
    handle_.reset();
  }
  m_.Unlock();
  return result;
}

std::filesystem::path getLockPath(std::string_view name) {
  auto path = GetDataFolder(name);
  if (!path) {
    LOG_ERROR(Log(), "getLockPath: {}", path.error());
    return std::filesystem::path(name);
  }
  if (!IsDirExist(path->parent_path())) return std::filesystem::path(name);
  return *path;
}

std::unique_ptr<ISystemLock> NewSystemLock(std::string_view name) {
  return std::make_unique<SystemLock>(getLockPath(name));
}

core::Status EnterCritical(ISystemLock& lock, std::chrono::nanoseconds limit, const std::function<void()>& waiting) {
  if (limit.count() < 0) return lock.Lock();
  if (waiting) {
    // A quick look first, so that the caller can say that it waits before it does.
    auto st = lock.TryLock(std::chrono::nanoseconds(0));
    if (st) return {};
    if (!core::Is(st.error(), core::kFileLockLocked)) return st;
    waiting();
  }
  // A limit of 1200 ms gives 1200 / 500 + 1 = 3 attempts, and a limit of 0 still gives one. Errors
  // other than "locked" end the loop at once.
  const auto attempts = limit / kCriticalAttempt + 1;
  for (long long i = 0; i < attempts; ++i) {
    if (IsServiceAborted()) return core::Fail(core::kServiceAborted);
    auto st = lock.TryLock(kCriticalAttempt);
    if (st) return {};
    if (!core::Is(st.error(), core::kFileLockLocked)) return st;
  }
  return core::Fail(core::kFileLockLocked);
}

core::Status LeaveCritical(ISystemLock& lock) { return lock.Unlock(); }

}  // namespace utils
