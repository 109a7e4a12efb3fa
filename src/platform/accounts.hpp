#pragma once
// The machine's local accounts, groups and sign-in sessions, in the shape the account logic
// needs: list the normal accounts, read and change one account, move it between local
// groups, and end its sessions. Names are UTF-8 text. Nothing here creates or deletes an
// account.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace platform {

struct AccountDetails {
  std::string name;
  std::string fullName;
  bool disabled = false;
};

struct AccountSession {
  std::string id;        // what EndSession needs to find the session again
  std::string userName;  // "" when the session has no user
};

enum class RenameResult { kRenamed, kNameTaken };

// Carried (as the cause) by every failure about a name that belongs to an account outside the
// normal accounts: such an account is never read, changed, renamed, taken over or signed out.
inline const core::Error kErrSystemAccount{"a system account, out of the agent's reach"};

// How a membership change went. Removing a non-member and adding a member are outcomes,
// not failures, so callers can make either change without looking first. kPrimaryKept: the
// ordinary users group is the account's primary group, which stays; it grants nothing, so
// leaving it counts as done.
enum class MemberChange { kChanged, kNotMember, kAlreadyMember, kPrimaryKept };

// The changes one update of an account makes, each optional: the full name, a move from one
// local group to another (leave first; the join is not made when leaving fails), and the
// disabled state. member is as for AddGroupMember.
struct AccountUpdate {
  std::optional<std::string> fullName;
  struct Move {
    std::string member;
    std::string leave;
    std::string join;
  };
  std::optional<Move> move;
  std::optional<bool> disabled;
};

// How each part of an update went (success for a part that was not asked for).
struct AccountUpdateResult {
  core::Status fullName;
  core::Status leave;
  core::Status join;
  core::Status disabled;
};

class IAccounts {
 public:
  virtual ~IAccounts() = default;

  // Makes every part of the update, each as its own call would (SetFullName, DeleteGroupMember
  // then AddGroupMember, SetAccountDisabled), a failed part not stopping the others. A platform
  // whose changes cost a program run each may change nothing that already matches and carry
  // the rest in one run.
  virtual AccountUpdateResult UpdateAccount(std::string_view name, const AccountUpdate& update);

  // Names of the normal accounts (no system or service accounts), in the system's order.
  // Linux: the login id range of login.defs, plus "guest". Windows: relative id 1000 or above
  // (never a built-in account such as the built-in Administrator, whatever it is called), plus
  // the built-in Guest while it is called "guest". Never the agent's service account.
  virtual core::Result<std::vector<std::string>> ListAccounts() = 0;
  // nullopt when no account has this name; a failure carrying kErrSystemAccount when the name
  // is held by an account that ListAccounts leaves out. Every other call that takes a name
  // (renames onto a name and session endings included) refuses such a name the same way.
  virtual core::Result<std::optional<AccountDetails>> GetAccount(std::string_view name) = 0;
  virtual core::Status SetAccountDisabled(std::string_view name, bool disabled) = 0;
  virtual core::Status SetFullName(std::string_view name, std::string_view fullName) = 0;
  virtual core::Result<RenameResult> RenameAccount(std::string_view oldName, std::string_view newName) = 0;
  // Every local group the account belongs to, directly or through nested groups.
  virtual core::Result<std::vector<std::string>> LocalGroupsOf(std::string_view name) = 0;
  // member is "COMPUTER\account" or a bare account name.
  virtual core::Result<MemberChange> AddGroupMember(std::string_view group, std::string_view member) = 0;
  virtual core::Result<MemberChange> DeleteGroupMember(std::string_view group, std::string_view member) = 0;
  // The sign-in sessions on this machine, in the system's order.
  virtual core::Result<std::vector<AccountSession>> ListSessions() = 0;
  // Signs the session's user out; does not wait for the session to be gone.
  virtual core::Status EndSession(const AccountSession& session) = 0;
  virtual core::Result<std::string> ComputerName() = 0;
  // The names the system gives its administrators group and its ordinary users group.
  virtual core::Result<std::string> AdminsGroupName() = 0;
  virtual core::Result<std::string> UsersGroupName() = 0;

  // The machine's built-in administrator, which none of the calls above reach, for the removal
  // procedure only: it records that account's state and gives it back when the agent leaves.
  // Windows: the account whose SID is the machine's account domain SID with relative id 500,
  // whatever it is called; it cannot leave the administrators group. nullopt where there is
  // none: on Linux root is a system account and stays out of reach.
  virtual core::Result<std::optional<AccountDetails>> BuiltinAdministrator() = 0;
  // Fails where BuiltinAdministrator finds none.
  virtual core::Status SetBuiltinAdministratorDisabled(bool disabled) = 0;
};

// While one lives on a thread, that thread looks at each account file once: later reads on it
// take the content as it was then, until this process changes the accounts itself. A sync's
// decisions then rest on one reading of the files instead of a check of every file for every
// call. Nests. Where accounts do not live in files it changes nothing.
class AccountsSnapshot {
 public:
  AccountsSnapshot();
  ~AccountsSnapshot();
  AccountsSnapshot(const AccountsSnapshot&) = delete;
  AccountsSnapshot& operator=(const AccountsSnapshot&) = delete;
};

// The machine's own accounts. A stop request ends the waits for an account's processes
// (a rename, a group change) at once; on Windows nothing waits.
std::unique_ptr<IAccounts> NewSystemAccounts(std::stop_token stop = {});

}  // namespace platform
