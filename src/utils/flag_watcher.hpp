#pragma once
// Process-wide waitable flags through which the threads signal readiness to each other.
#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stop_token>

namespace utils {

enum Flag : int {
  VerifierDbReady = 0,
  MasterKeyReady = 1,
  DeviceStatusReady = 2,
  Connected = 3,
  DisconnectedMock = 4,
};

class FlagWatcher {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{100};

  void Set(std::initializer_list<int> keys) { set(true, keys); }
  void Unset(std::initializer_list<int> keys) { set(false, keys); }
  bool Get(int key) const;
  // Waits until the flag equals wanted; false on time-out or when the token fires.
  // A negative limit waits without limit; a limit of 0 reads once.
  bool Wait(int key, bool wanted, std::optional<std::stop_token> stop, std::chrono::milliseconds limit) const;
  void Clear();

 private:
  void set(bool value, std::initializer_list<int> keys);
  mutable std::shared_mutex m_;
  std::map<int, bool> flags_;
};

// The process-wide instance.
FlagWatcher& Flags();

}  // namespace utils
