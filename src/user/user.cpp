/*
 * Holds the process-wide account interface and the account lock in one function-local static,
 * guarded by a single mutex. Default and SyncCritical build their object under that mutex on first
 * use and hand out shared ownership, so a caller's copy stays alive even after the test functions
 * replace or drop the stored one.
 */
#include "user/user.hpp"

#include <mutex>

#include "platform/accounts.hpp"
#include "user/user_platform.hpp"
#include "utils/service_stop.hpp"

namespace user {

namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<UserInterface> users;
  std::shared_ptr<utils::ISystemLock> syncCritical;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

std::shared_ptr<UserInterface> Default() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.users) {
    // Waits for an account's processes end when the service stops.
    s.users = std::make_shared<UserPlatform>(platform::NewSystemAccounts(utils::ServiceStopToken()));
  }
  return s.users;
}

std::shared_ptr<utils::ISystemLock> SyncCritical() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.syncCritical) s.syncCritical = utils::NewSystemLock(kSyncCriticalName);
  return s.syncCritical;
}

void SetDefaultForTest(std::shared_ptr<UserInterface> users) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.users = std::move(users);
}

void ResetForTest() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.users.reset();
  s.syncCritical.reset();
}

}  // namespace user
