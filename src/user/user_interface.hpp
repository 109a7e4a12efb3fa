#pragma once
// UserInterface: every look at or change of a local account and every forced sign-out.
// The rest of the agent reaches the process-wide value through user::Default() (user.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/user_ctx.hpp"
#include "platform/accounts.hpp"

namespace user {

// Privilege words. The platform reports only these two; when setting, "administrator" means
// the administrators group and every other word the users group.
inline constexpr std::string_view kPrivilegeAdministrator = "administrator";
inline constexpr std::string_view kPrivilegeGeneral = "general";

// The platform word a privilege word means: "administrator" for itself, "general" for every
// other word ("sudo", "local_admin" ...), as setting it would leave the account.
inline std::string_view PrivilegeMeaning(std::string_view word) {
  return word == kPrivilegeAdministrator ? kPrivilegeAdministrator : kPrivilegeGeneral;
}

// Group names until start-up learns the names the system uses.
inline constexpr std::string_view kDefaultAdminsGroupName = "Administrators";
inline constexpr std::string_view kDefaultUsersGroupName = "Users";

// Errors callers compare by identity (core::Is).
inline const core::Error& kErrUserExistsWhileRename = core::kUserExistsWhileRename;
inline const core::Error& kErrUserAlreadyLoggedOut = core::kUserAlreadyLoggedOut;
// The cause of every failure about a name held by a system account (root, daemons): such an
// account does not exist for the agent and is never changed, renamed, moved aside or signed out.
inline const core::Error& kErrSystemAccount = platform::kErrSystemAccount;

// One reading of the local account files for everything a sync does on this thread.
using AccountsSnapshot = platform::AccountsSnapshot;

class UserInterface {
 public:
  virtual ~UserInterface() = default;

  // Always succeeds: nothing is kept per account that would need cleaning.
  virtual core::Status CleanupUserSetting(std::string_view name) = 0;
  // Renames oldName to newName; when another account holds newName it is signed out and
  // renamed away to NameForRename(pattern, newName, i) for the first free i in 1..tries.
  // movedAside (when given) receives that name, or "" when no account had to make way, so a
  // caller can keep track of whose account went where.
  virtual core::Status ForceRename(std::string_view oldName, std::string_view newName, std::string_view pattern,
                                   int tries, std::string* movedAside = nullptr) = 0;
  virtual core::Result<std::string> GetDisplayName(std::string_view name) = 0;
  virtual core::Result<bool> GetEnabled(std::string_view name) = 0;
  // "administrator" for a member of the administrators group (also through nested groups),
  // "general" otherwise.
  virtual core::Result<std::string> GetPrivilege(std::string_view name) = 0;
  // False with no error for an unknown name.
  virtual core::Result<bool> IsExists(std::string_view name) = 0;
  virtual core::Result<bool> IsUserInAdminGroup(std::string_view name) = 0;
  // The normal local accounts, built-in and disabled ones included, in the system's order.
  virtual core::Result<std::vector<std::string>> List() = 0;
  // Signs out every session of the account; kErrUserAlreadyLoggedOut when it has none. A
  // session that cannot be ended does not stop the others; the first failure is the result.
  virtual core::Status Logout(std::string_view name) = 0;
  virtual core::Status LogoutWithoutCheck(std::string_view name) = 0;
  // Applies full name, privilege and enabled state of the record, stopping at the first failure.
  virtual core::Status Modify(const db::UserCtx& user) = 0;
  // kErrUserExistsWhileRename when newName is taken.
  virtual core::Status Rename(std::string_view oldName, std::string_view newName) = 0;
  // Equal under Unicode simple case folding.
  virtual bool SameUsername(std::string_view a, std::string_view b) = 0;
  virtual core::Status SetDisplayName(std::string_view name, std::string_view fullName) = 0;
  virtual core::Status SetEnabled(std::string_view name, bool enabled) = 0;
  virtual core::Status SetPrivilege(std::string_view name, std::string_view privilege) = 0;

  // The machine's built-in administrator, for the removal procedure only: no call above reaches
  // it, so the directory sync can never adopt it. nullopt where the system has none (Linux).
  virtual core::Result<std::optional<platform::AccountDetails>> BuiltinAdministrator() = 0;
  virtual core::Status SetBuiltinAdministratorEnabled(bool enabled) = 0;
};

}  // namespace user
