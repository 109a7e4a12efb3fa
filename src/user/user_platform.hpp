/*
 * Declares the account operations that are carried out through a shared platform::IAccounts. Two
 * private helpers serve the public calls: readInfo fetches an account's details, and
 * membershipChange makes the group changes behind SetPrivilege. The learnt group names tie the
 * words "administrator" and "general" to the groups of this machine.
 */
#pragma once
// UserPlatform: UserInterface over the machine's account facility (platform::IAccounts).
// It keeps no state besides the two group names learnt once at construction.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts.hpp"
#include "user/user_interface.hpp"

namespace user {

// No mutex guards the members, because no method assigns them after construction. Calls from
// several threads therefore share just the IAccounts object and depend on how it handles them.
class UserPlatform : public UserInterface {
 public:
  // Looks up the administrators and users group names; a failed look-up keeps the default
  // name and is logged.
  explicit UserPlatform(std::shared_ptr<platform::IAccounts> accounts);

  core::Status CleanupUserSetting(std::string_view name) override;
  core::Status ForceRename(std::string_view oldName, std::string_view newName, std::string_view pattern,
                           int tries, std::string* movedAside = nullptr) override;
  core::Result<std::string> GetDisplayName(std::string_view name) override;
  core::Result<bool> GetEnabled(std::string_view name) override;
  core::Result<std::string> GetPrivilege(std::string_view name) override;
  core::Result<bool> IsExists(std::string_view name) override;
  core::Result<bool> IsUserInAdminGroup(std::string_view name) override;
  core::Result<std::vector<std::string>> List() override;
  core::Status Logout(std::string_view name) override;
  core::Status LogoutWithoutCheck(std::string_view name) override;
  core::Status Modify(const db::UserCtx& user) override;
  core::Status Rename(std::string_view oldName, std::string_view newName) override;
  bool SameUsername(std::string_view a, std::string_view b) override;
  core::Status SetDisplayName(std::string_view name, std::string_view fullName) override;
  core::Status SetEnabled(std::string_view name, bool enabled) override;
  core::Status SetPrivilege(std::string_view name, std::string_view privilege) override;
  core::Result<std::optional<platform::AccountDetails>> BuiltinAdministrator() override;
  core::Status SetBuiltinAdministratorEnabled(bool enabled) override;

  // Supplies the part before the backslash in the member names used for privilege changes.
  core::Result<std::string> GetComputerName();

  // The reference stays valid as long as this object lives.
  const std::string& AdminsGroupName() const { return adminsGroup_; }
  const std::string& UsersGroupName() const { return usersGroup_; }

 private:
  core::Result<platform::AccountDetails> readInfo(std::string_view name);
  // action must be "add" or "delete"; any other word is refused before the platform is asked.
  core::Status membershipChange(std::string_view computer, std::string_view name, std::string_view group,
                                std::string_view action);

  std::shared_ptr<platform::IAccounts> accounts_;
  // Compared with the group names the platform reports for an account, so the spelling has to
  // match the platform's.
  std::string adminsGroup_{kDefaultAdminsGroupName};
  std::string usersGroup_{kDefaultUsersGroupName};
};

}  // namespace user
