#pragma once
// A flag with its own mutex that a thread can wait for: the journal's "the cache may hold
// records to upload" signal.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "core/error.hpp"

namespace activity {

class atomicSetter {
 public:
  void Set(bool value);
  bool Get() const;
  // Runs fn under the mutex and stores its flag only when it succeeds.
  core::Status Fetch(const std::function<core::Result<bool>()>& fn);
  // True once the flag is set; false when the token fires first.
  bool Wait(std::stop_token stop) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable_any cv_;
  bool value_ = true;  // set at start: a cache left by an earlier run may hold records
};

// The process-wide pending flag; set at process start and by every AddToCache, cleared by a
// listing that finds the cache empty.
atomicSetter& PendingActivity();

}  // namespace activity
