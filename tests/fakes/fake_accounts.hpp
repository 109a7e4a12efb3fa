#pragma once
// An in-memory account platform with the semantics of the Windows account database:
// case-insensitive names, a disabled flag per account, local groups that may hold accounts
// and other groups (membership counts through nesting), sign-in sessions, and the outcomes
// "already a member" / "not a member" that callers treat as success. Failures carry the
// Windows status number as their text ("2221" for an unknown account).
//
//   fakes::ScopedFakeUsers users;                 // user::Default() now runs on the fake
//   users.accounts().AddAccount("alice", "Alice A");
//   users.accounts().AddToGroup("Administrators", "alice");
//   users.accounts().SignIn("alice");
//   ... code under test calls user::Default()->... ...
//   EXPECT_EQ(users.accounts().SignedOut(), std::vector<std::string>{"alice"});
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/accounts.hpp"
#include "user/user_platform.hpp"

namespace fakes {

class FakeAccounts : public platform::IAccounts {
 public:
  // Statuses used as failure texts.
  static constexpr int kUserNotFound = 2221;     // NERR_UserNotFound
  static constexpr int kGroupNotFound = 2220;    // NERR_GroupNotFound
  static constexpr int kNoSuchMember = 1388;     // ERROR_NO_SUCH_MEMBER
  static constexpr int kSessionNotFound = 7022;  // ERROR_CTX_WINSTATION_NOT_FOUND

  enum class Op {
    kListAccounts,
    kGetAccount,
    kSetAccountDisabled,
    kSetFullName,
    kRenameAccount,
    kLocalGroupsOf,
    kAddGroupMember,
    kDeleteGroupMember,
    kListSessions,
    kEndSession,
    kComputerName,
    kAdminsGroupName,
    kUsersGroupName,
    kBuiltinAdministrator,
    kSetBuiltinAdministratorDisabled,
  };

  // Starts with the groups "Administrators" and "Users", no accounts, computer "FAKEPC".
  FakeAccounts();

  // --- setting up ---
  void AddAccount(std::string name, std::string fullName = "", bool disabled = false);
  // The machine's built-in administrator under the name given (renamed, or a language's own):
  // a member of the administrators group that the listing leaves out and every call taking a
  // name refuses (kErrSystemAccount), as on Windows; only BuiltinAdministrator and
  // SetBuiltinAdministratorDisabled reach it.
  void AddBuiltinAdministrator(std::string name, bool disabled);
  void AddGroup(std::string group);
  // member is an account or a group (nesting); both must exist.
  void AddToGroup(std::string_view group, std::string_view member);
  // A new session for the account (or "" for a session without a user); returns its id.
  std::string SignIn(std::string_view name);
  void SetComputerName(std::string name);
  // Renames the two built-in groups, as a system in another language names them.
  void LocaliseGroups(std::string admins, std::string users);
  // Every later call of op (on the account or group named, or on any when name is empty)
  // fails with err, until ClearFailures.
  void FailOn(Op op, core::Error err, std::string name = "");
  void ClearFailures();

  // --- looking ---
  bool Exists(std::string_view name) const;
  bool Disabled(std::string_view name) const;
  std::string FullName(std::string_view name) const;
  // Direct membership.
  bool IsMember(std::string_view group, std::string_view member) const;
  // Account names in creation order.
  std::vector<std::string> Names() const;
  // A number that stays with the account through renames (0 for no account of that name).
  int AccountId(std::string_view name) const;
  bool HasSession(std::string_view name) const;
  // User names whose sessions were ended, in order.
  std::vector<std::string> SignedOut() const;
  // Successful renames (old, new), in order.
  std::vector<std::pair<std::string, std::string>> Renames() const;
  // How often op was called.
  int Calls(Op op) const;

  // --- platform::IAccounts ---
  core::Result<std::vector<std::string>> ListAccounts() override;
  core::Result<std::optional<platform::AccountDetails>> GetAccount(std::string_view name) override;
  core::Status SetAccountDisabled(std::string_view name, bool disabled) override;
  core::Status SetFullName(std::string_view name, std::string_view fullName) override;
  core::Result<platform::RenameResult> RenameAccount(std::string_view oldName, std::string_view newName) override;
  core::Result<std::vector<std::string>> LocalGroupsOf(std::string_view name) override;
  core::Result<platform::MemberChange> AddGroupMember(std::string_view group, std::string_view member) override;
  core::Result<platform::MemberChange> DeleteGroupMember(std::string_view group, std::string_view member) override;
  core::Result<std::vector<platform::AccountSession>> ListSessions() override;
  core::Status EndSession(const platform::AccountSession& session) override;
  core::Result<std::string> ComputerName() override;
  core::Result<std::string> AdminsGroupName() override;
  core::Result<std::string> UsersGroupName() override;
  core::Result<std::optional<platform::AccountDetails>> BuiltinAdministrator() override;
  core::Status SetBuiltinAdministratorDisabled(bool disabled) override;

 private:
  struct Account {
    int id = 0;
    std::string name;
    std::string fullName;
    bool disabled = false;
    bool builtinAdmin = false;
  };
  struct Group {
    std::string name;
    std::vector<int> accounts;        // account ids
    std::vector<std::string> groups;  // nested groups
  };
  struct Session {
    std::string id;
    int account = 0;  // 0: no user
  };
  struct Failure {
    Op op;
    core::Error err;
    std::string name;
  };

  std::optional<core::Error> failure(Op op, std::string_view name);
  Account* findAccount(std::string_view name);
  const Account* findAccount(std::string_view name) const;
  Group* findGroup(std::string_view name);
  const Group* findGroup(std::string_view name) const;
  const Account* accountById(int id) const;
  // The account a "COMPUTER\name" or bare name member stands for, or nullptr.
  Account* resolveMember(std::string_view member);
  bool inGroup(const Group& group, int account, int depth) const;
  // The refusal of a call that names the built-in administrator, as the platform gives it.
  static std::optional<core::Error> outOfReach(const Account* a);

  mutable std::mutex mu_;
  std::vector<Account> accounts_;
  std::vector<Group> groups_;
  std::vector<Session> sessions_;
  std::vector<Failure> failures_;
  std::vector<std::string> signedOut_;
  std::vector<std::pair<std::string, std::string>> renames_;
  std::map<Op, int> calls_;
  std::string computer_ = "FAKEPC";
  std::string adminsGroup_ = "Administrators";
  std::string usersGroup_ = "Users";
  int nextId_ = 1;
  int nextSession_ = 1;
};

// For the scope of a test, user::Default() is a UserPlatform over a fresh FakeAccounts;
// afterwards the user package is reset.
class ScopedFakeUsers {
 public:
  ScopedFakeUsers();
  ~ScopedFakeUsers();
  ScopedFakeUsers(const ScopedFakeUsers&) = delete;
  ScopedFakeUsers& operator=(const ScopedFakeUsers&) = delete;

  FakeAccounts& accounts() { return *accounts_; }
  // The UserPlatform bound as user::Default().
  user::UserPlatform& platform() { return *platform_; }
  // Binds a new UserPlatform over the same fake, which learns the group names again
  // (after LocaliseGroups or a failing group-name look-up).
  void Rebind();

 private:
  std::shared_ptr<FakeAccounts> accounts_;
  std::shared_ptr<user::UserPlatform> platform_;
};

}  // namespace fakes
