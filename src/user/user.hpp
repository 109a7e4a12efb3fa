#pragma once
// The process-wide account interface and the machine-wide account lock.
//
//   auto users = user::Default();
//   if (auto st = utils::EnterCritical(*user::SyncCritical(), user::kSyncCriticalWait); !st) ...
#include <chrono>
#include <memory>

#include "user/names.hpp"
#include "user/user_ctx.hpp"
#include "user/user_interface.hpp"
#include "utils/system_lock.hpp"

namespace user {

// The process-wide UserInterface, bound on first use to a UserPlatform over the machine's
// accounts. Thread-safe.
std::shared_ptr<UserInterface> Default();

// The lock file name of SyncCritical (in the data folder).
inline constexpr std::string_view kSyncCriticalName = "OrbixIdentityAgentUserSync";
// How long every account-changing flow waits for SyncCritical.
inline constexpr std::chrono::seconds kSyncCriticalWait{5};

// SyncCritical: serialises every flow that changes accounts, across threads and processes.
// Created on first use (the lock file lives in the data folder as it is then).
std::shared_ptr<utils::ISystemLock> SyncCritical();

// Tests only: bind Default() to another implementation (such as the fake platform).
void SetDefaultForTest(std::shared_ptr<UserInterface> users);
// Tests only: forget the bound interface and the lock, so the next use builds them afresh.
void ResetForTest();

}  // namespace user
