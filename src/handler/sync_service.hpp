#pragma once
// Directory user synchronisation, in two halves with the cloud between them:
//  - SyncUser (preparation) reconciles the verifier and random-key databases with the local
//    accounts, then either re-applies the stored records to the accounts (locally) or asks the
//    cloud about every user it knows of on channel "user";
//  - syncUsers (application) applies one answer from "user": database rows, account renames,
//    sign-outs, group, enabled state and full name, journal events, and at the end wakes the
//    sign-ins waiting for these users.
// Both halves run inside the machine-wide account lock user::SyncCritical().
//
//   auto sync = std::make_shared<handler::AgentSyncService>();
//   sync->SyncUser(false);   // after connecting: ask the cloud about everyone
//   sync->SyncUser(true);    // periodically: re-apply stored records, remote only for new accounts
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/user_ctx.hpp"
#include "protocol/records.hpp"
#include "user/names.hpp"

namespace handler {

// Accounts the sync never adopts nor removes.
using user::kGuestAccount;
using user::kServiceAccount;

// The pattern and number of tries for moving an unrelated account off a wanted name.
inline constexpr std::string_view kRenamePattern = "{}-{}";
inline constexpr int kRenameTries = 999;

class ISyncService {
 public:
  virtual ~ISyncService() = default;
  // locally: re-apply the stored records unless a new local account appeared; otherwise
  // query the cloud. Failing to get the account lock is logged and counts as success.
  virtual core::Status SyncUser(bool locally) = 0;
};

class AgentSyncService final : public ISyncService {
 public:
  core::Status SyncUser(bool locally) override;
};

// Applies one "user" answer. dbUsers is the verifier database as read just before; it serves
// to resolve the identifiers of the answer's removal lists.
void syncUsers(std::span<const db::UserCtx> dbUsers, const protocol::UserInfos& answer);

// Writes the record's random-key row. A password change marks it dirty; otherwise the stored
// row's dirty mark and last login are kept.
core::Status insertToRandomDb(bool passwordChanged, const protocol::UserInfo& record);
// Inserts or replaces the record's verifier row.
core::Status insertToVerifierDb(const protocol::UserInfo& record);

// Whether names holds name as an account name (case-insensitive).
bool exists(std::string_view name, std::span<const std::string> names);

// Whether going from the current local privilege word to the directory's word takes rights
// away, so the user has to sign in again.
bool isLoweredPrivilege(std::string_view current, std::string_view wanted);

// Tests only: how long both halves wait for the account lock (default 5 s), and forgetting the
// local accounts seen by the previous SyncUser.
void SetSyncLockWaitForTest(std::chrono::nanoseconds wait);
void ResetSyncStateForTest();

}  // namespace handler
