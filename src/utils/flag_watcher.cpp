/*
 * Keeps boolean flags in a map under a shared mutex. Wait polls Get instead of being notified, so
 * a flag raised and lowered again between two polls can go unnoticed.
 */
#include "utils/flag_watcher.hpp"

#include <mutex>

#include "core/stop.hpp"

namespace utils {

bool FlagWatcher::Get(int key) const {
  std::shared_lock lock(m_);
  // A key that was never set reads as false.
  auto it = flags_.find(key);
  return it != flags_.end() && it->second;
}

bool FlagWatcher::Wait(int key, bool wanted, std::optional<std::stop_token> stop,
                       std::chrono::milliseconds limit) const {
  const bool limited = limit.count() >= 0;
  // Rounds down: 250 ms gives 2, so the flag is read at about 0, 100 and 200 ms.
  const long long polls = limited ? limit / kPollInterval : 0;
  for (long long waited = 0;; ++waited) {
    if (Get(key) == wanted) return true;
    if (limited && waited >= polls) return false;
    if (!core::SleepFor(stop.value_or(std::stop_token{}), kPollInterval)) return false;
  }
}

void FlagWatcher::Clear() {
  std::unique_lock lock(m_);
  flags_.clear();
}

void FlagWatcher::set(bool value, std::initializer_list<int> keys) {
  std::unique_lock lock(m_);
  for (int k : keys) flags_[k] = value;
}

FlagWatcher& Flags() {
  static FlagWatcher watcher;
  return watcher;
}

}  // namespace utils
