#pragma once
// Limits on sign-ins from the local records (when the directory does not answer), set by three
// configuration values read at every sign-in:
//   offline_credentials_expiration  days since the user's last sign-in the directory confirmed
//                                   (0: no limit)
//   offline_failed_login_attempts   wrong passwords in a row against the local records before
//                                   they are refused for a while (0: no limit)
//   offline_failed_login_delay      minutes that refusal lasts (default 5)
// The state is kept in memory and in the random-key database, so a restart keeps it; a user
// whose stored state cannot be read is held locked until it can.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/random_db.hpp"
#include "ipc/guess_throttle.hpp"

namespace ipc {

struct OfflineRefusal {
  int code = 0;
  std::string reason;
};

class OfflinePolicy {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit OfflinePolicy(Clock now);

  // Before a sign-in from the local records: the refusal, if the policy forbids it now.
  std::optional<OfflineRefusal> CheckOffline(std::string_view userID);
  // A proof against the local records, judged under the policy's lock: kRefused, without
  // calling compare, while the user is locked (the lock may have engaged since CheckOffline);
  // otherwise compare() decides, and a wrong proof counts towards the lock.
  ProofVerdict JudgeOffline(std::string_view userID, const std::function<bool()>& compare);
  // A right password the directory answered for: ends a run of wrong ones and any lock.
  void SucceededOnline(std::string_view userID);

  db::OfflineLoginState State(std::string_view userID);

 private:
  // The user's state, read from the database on first use; nullptr when that read failed.
  db::OfflineLoginState* load(std::string_view userID);
  void store(const db::OfflineLoginState& s);
  // A lock whose time has run out is lifted.
  void expire(db::OfflineLoginState& s, std::int64_t now);

  Clock now_;
  std::mutex lock_;
  std::map<std::string, db::OfflineLoginState, std::less<>> users_;
  std::map<std::string, std::int64_t, std::less<>> stored_;  // the online time last written
};

// The three settings as a sign-in would read them now (invalid values give the defaults).
struct OfflineLimits {
  long long expirationDays = 0;
  long long failedAttempts = 0;
  long long delayMinutes = 5;
};
OfflineLimits CurrentOfflineLimits();

// The agent's policy (or the one a test installed), on the system clock.
std::shared_ptr<OfflinePolicy> Policy();

class ScopedOfflinePolicy {
 public:
  explicit ScopedOfflinePolicy(std::shared_ptr<OfflinePolicy> replacement);
  ~ScopedOfflinePolicy();
  ScopedOfflinePolicy(const ScopedOfflinePolicy&) = delete;
  ScopedOfflinePolicy& operator=(const ScopedOfflinePolicy&) = delete;

 private:
  std::shared_ptr<OfflinePolicy> previous_;
};

}  // namespace ipc
