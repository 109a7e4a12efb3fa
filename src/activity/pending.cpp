/*
 * Changes the flag only under its mutex and wakes the waiters after each store, so they recheck
 * it.
 */
#include "activity/pending.hpp"

namespace activity {

void atomicSetter::Set(bool value) {
  std::lock_guard lock(m_);
  value_ = value;
  cv_.notify_all();
}

bool atomicSetter::Get() const {
  std::lock_guard lock(m_);
  return value_;
}

core::Status atomicSetter::Fetch(const std::function<core::Result<bool>()>& fn) {
  std::lock_guard lock(m_);
  // Runs with the mutex held, so a concurrent Set lands after the fetched value instead of being
  // overwritten by it. fn must not call back into this object.
  auto result = fn();
  if (!result) return core::Fail(result.error());
  value_ = *result;
  cv_.notify_all();
  return core::Ok();
}

bool atomicSetter::Wait(std::stop_token stop) const {
  std::unique_lock lock(m_);
  return cv_.wait(lock, stop, [&] { return value_; });
}

atomicSetter& PendingActivity() {
  static atomicSetter pending;
  return pending;
}

}  // namespace activity
