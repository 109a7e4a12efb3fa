/*
 * Turns the account operations into calls on platform::IAccounts, refusing text with a NUL where
 * names are encoded and wrapping platform errors in fixed texts. Details of a single account come
 * through readInfo, and privilege is decided by the two group names learnt in the constructor.
 * ForceRename is built from Rename and Logout, while Modify gathers its changes into one platform
 * update instead of calling the separate setters.
 */
#include "user/user_platform.hpp"

#include "logger/logger.hpp"
#include "user/names.hpp"

namespace user {

namespace {

// The reference is bound on the first call, so logger::New runs once for this file.
logger::CLogger& Log() {
  static logger::CLogger& log = logger::New("lib_user_platform");
  return log;
}

// Names travel to the system as wide text, which cannot hold a NUL.
bool encodable(std::string_view text) { return text.find('\0') == std::string_view::npos; }

// Built on first use and shared by the account-name checks; membershipChange and the privilege
// part of Modify report texts of their own.
const core::Error& encodeUsernameError() {
  static const core::Error err{"unable to encode username to UTF16"};
  return err;
}

}  // namespace

// The two look-ups are independent, so one name can be learnt while the other stays at its
// default. Neither is tried again later, so the outcome holds for the life of the object.
UserPlatform::UserPlatform(std::shared_ptr<platform::IAccounts> accounts) : accounts_(std::move(accounts)) {
  if (auto name = accounts_->AdminsGroupName()) {
    adminsGroup_ = *name;
  } else {
    LOG_ERROR(Log(), "Unable to get admins group name: {}", name.error());
  }
  if (auto name = accounts_->UsersGroupName()) {
    usersGroup_ = *name;
  } else {
    LOG_ERROR(Log(), "Unable to get users group name: {}", name.error());
  }
}

core::Status UserPlatform::CleanupUserSetting(std::string_view) { return core::Ok(); }

core::Result<std::vector<std::string>> UserPlatform::List() {
  auto names = accounts_->ListAccounts();
  if (!names) return core::Fail(core::Wrapf(names.error(), "error fetching user entry"));
  return names;
}

bool UserPlatform::SameUsername(std::string_view a, std::string_view b) { return user::SameUsername(a, b); }

// An empty optional from GetAccount is the answer false here, whereas readInfo turns the same case
// into a failure.
core::Result<bool> UserPlatform::IsExists(std::string_view name) {
  if (!encodable(name)) return core::Fail(encodeUsernameError());
  auto account = accounts_->GetAccount(name);
  if (!account) return core::Fail(account.error());
  return account->has_value();
}

// Any failure to read, an unknown account included, is "unable to get data structure".
core::Result<platform::AccountDetails> UserPlatform::readInfo(std::string_view name) {
  if (!encodable(name)) return core::Fail(encodeUsernameError());
  auto account = accounts_->GetAccount(name);
  if (!account) return core::Fail(core::Wrapf(account.error(), "unable to get data structure"));
  // The look-up itself succeeded but found no account, so there is no underlying error to wrap.
  if (!account->has_value()) return core::Fail("unable to get data structure");
  // The first dereference opens the result and the second the optional inside it; both are local,
  // so the details can be moved out.
  return std::move(**account);
}

core::Result<bool> UserPlatform::GetEnabled(std::string_view name) {
  auto info = readInfo(name);
  if (!info) return core::Fail(info.error());
  return !info->disabled;
}

core::Result<std::string> UserPlatform::GetDisplayName(std::string_view name) {
  auto info = readInfo(name);
  if (!info) return core::Fail(info.error());
  return info->fullName;
}

core::Status UserPlatform::SetEnabled(std::string_view name, bool enabled) {
  // The details are not used. The read makes an unknown or unreadable account fail with readInfo's
  // text before any change is attempted.
  auto info = readInfo(name);
  if (!info) return core::Fail(info.error());
  if (auto st = accounts_->SetAccountDisabled(name, !enabled); !st) {
    return core::Fail(core::Wrapf(st.error(), "Unable to process. {}", st.error()));
  }
  return core::Ok();
}

core::Status UserPlatform::SetDisplayName(std::string_view name, std::string_view fullName) {
  if (!encodable(name) || !encodable(fullName)) return core::Fail(encodeUsernameError());
  if (auto st = accounts_->SetFullName(name, fullName); !st) {
    return core::Fail(core::Wrapf(st.error(), "SetDisplayName procNetUserSetInfo.Call failed, {}", st.error()));
  }
  return core::Ok();
}

core::Result<std::string> UserPlatform::GetPrivilege(std::string_view name) {
  if (!encodable(name)) return core::Fail(encodeUsernameError());
  auto groups = accounts_->LocalGroupsOf(name);
  if (!groups) return core::Fail(core::Wrapf(groups.error(), "error fetching user entry"));
  // An account in no group at all falls through the loop and counts as "general".
  for (const auto& group : *groups) {
    if (group == adminsGroup_) return std::string(kPrivilegeAdministrator);
  }
  return std::string(kPrivilegeGeneral);
}

core::Result<bool> UserPlatform::IsUserInAdminGroup(std::string_view name) {
  auto privilege = GetPrivilege(name);
  if (!privilege) return core::Fail(privilege.error());
  // GetPrivilege yields one of two words, so anything but "general" means administrator.
  return *privilege != kPrivilegeGeneral;
}

core::Result<std::string> UserPlatform::GetComputerName() {
  auto name = accounts_->ComputerName();
  if (!name) return core::Fail(core::Wrapf(name.error(), "unable to get computer name ({})", name.error()));
  return name;
}

core::Status UserPlatform::membershipChange(std::string_view computer, std::string_view name, std::string_view group,
                                            std::string_view action) {
  // The member is qualified by the machine name: computer "PC1" and name "anna" give "PC1\anna".
  const std::string member = fmt::format("{}\\{}", computer, name);
  if (!encodable(member)) return core::Fail("Unable to encode username to UTF16");
  if (!encodable(group)) return core::Fail("unable to encode group name to UTF16");
  if (action != "add" && action != "delete") return core::Fail(core::Errorf("unknown action {}", action));
  // The check above leaves two possible actions, so whatever is not "add" is "delete" here.
  auto result = action == "add" ? accounts_->AddGroupMember(group, member) : accounts_->DeleteGroupMember(group, member);
  // Adding a member or removing a non-member comes back as an outcome, and counts as done.
  if (!result) return core::Fail(core::Wrapf(result.error(), "unable to process. {}", result.error()));
  return core::Ok();
}

// Leaves the old group before joining the new one. The word "sudo", for example, is not
// "administrator", so the account leaves adminsGroup_ and joins usersGroup_. If leaving fails, the
// join is not attempted; if joining fails, the account has already left the old group.
core::Status UserPlatform::SetPrivilege(std::string_view name, std::string_view privilege) {
  const bool admin = privilege == kPrivilegeAdministrator;
  const std::string& from = admin ? usersGroup_ : adminsGroup_;
  const std::string& to = admin ? adminsGroup_ : usersGroup_;
  auto computer = GetComputerName();
  if (!computer) return core::Fail(core::Wrapf(computer.error(), "Unable to get computer name ({})", computer.error()));
  if (auto st = membershipChange(*computer, name, from, "delete"); !st) return st;
  return membershipChange(*computer, name, to, "add");
}

core::Status UserPlatform::Modify(const db::UserCtx& user) {
  LOG_INFO(Log(), "Modify user '{}'", user.Username);
  const std::string& name = user.Username;
  // The three steps (full name, privilege, enabled state) with the checks and failure texts of
  // SetDisplayName, SetPrivilege and SetEnabled, handed to the platform as one update, so that
  // it can leave alone what already matches and make the rest at once. Every step is made even
  // after a failure, so a group that cannot be changed never keeps a disabled user enabled; the
  // first failure is the result.
  platform::AccountUpdate update;
  // One outcome per step, each starting as success. A step that fails its checks records the
  // failure here and leaves its part of update unfilled.
  core::Status display, privilege, enabled;
  if (!encodable(name) || !encodable(user.DisplayName)) {
    display = core::Fail(encodeUsernameError());
  } else {
    update.fullName = user.DisplayName;
  }

  const bool admin = user.Privilege == kPrivilegeAdministrator;
  const std::string& from = admin ? usersGroup_ : adminsGroup_;
  const std::string& to = admin ? adminsGroup_ : usersGroup_;
  // computer stays in scope through the whole else-if chain, which lets the next branch build the
  // member name from it.
  if (auto computer = GetComputerName(); !computer) {
    privilege = core::Fail(core::Wrapf(computer.error(), "Unable to get computer name ({})", computer.error()));
  } else if (std::string member = fmt::format("{}\\{}", *computer, name); !encodable(member)) {
    privilege = core::Fail("Unable to encode username to UTF16");
  } else if (!encodable(from) || !encodable(to)) {
    privilege = core::Fail("unable to encode group name to UTF16");
  } else {
    update.move = platform::AccountUpdate::Move{std::move(member), from, to};
  }

  // As in SetEnabled, only the success of the read matters; without it the enabled state is left
  // out of the update.
  if (auto info = readInfo(name); !info) {
    enabled = core::Fail(info.error());
  } else {
    update.disabled = !user.IsEnabled();
  }

  // Called even when some checks failed, with whatever parts were filled in.
  const auto done = accounts_->UpdateAccount(name, update);
  if (!done.fullName) {
    display = core::Fail(
        core::Wrapf(done.fullName.error(), "SetDisplayName procNetUserSetInfo.Call failed, {}", done.fullName.error()));
  }
  // Leaving is looked at before joining, and the first failure sticks: once a check above or the
  // leave step has set privilege, a failed join does not replace it.
  for (const auto* st : {&done.leave, &done.join}) {
    if (privilege && !*st) privilege = core::Fail(core::Wrapf(st->error(), "unable to process. {}", st->error()));
  }
  if (!done.disabled) {
    enabled = core::Fail(core::Wrapf(done.disabled.error(), "Unable to process. {}", done.disabled.error()));
  }
  // The order here decides which failure is reported: if both the privilege and the enabled state
  // failed, the caller gets the privilege error.
  for (const auto* st : {&display, &privilege, &enabled}) {
    if (!*st) return *st;
  }
  return core::Ok();
}

core::Status UserPlatform::Rename(std::string_view oldName, std::string_view newName) {
  if (!encodable(oldName) || !encodable(newName)) return core::Fail(encodeUsernameError());
  auto result = accounts_->RenameAccount(oldName, newName);
  if (!result) {
    return core::Fail(core::Wrapf(result.error(), "Rename procNetUserSetInfo.Call failed, {}", result.error()));
  }
  // The platform reports a taken name as an outcome, not as an error. Returning this exact error
  // lets ForceRename recognise the case through core::Is.
  if (*result == platform::RenameResult::kNameTaken) return core::Fail(kErrUserExistsWhileRename);
  return core::Ok();
}

core::Status UserPlatform::ForceRename(std::string_view oldName, std::string_view newName, std::string_view pattern,
                                       int tries, std::string* movedAside) {
  // Cleared first, so no earlier value survives on the paths where no account is moved.
  if (movedAside != nullptr) movedAside->clear();
  auto st = Rename(oldName, newName);
  // Success ends here, and so does any failure other than a taken name; only a conflict goes on to
  // the steps below.
  if (st || !core::Is(st.error(), kErrUserExistsWhileRename)) return st;

  // Another account holds the wanted name: sign it out and move it aside.
  if (auto out = Logout(newName); !out && !core::Is(out.error(), kErrUserAlreadyLoggedOut)) {
    LOG_ERROR(Log(), "LogoutWithoutCheck {}: {}", newName, out.error());
    return out;
  }
  // With pattern "{}-{}", newName "anna" and tries 3, the candidates are "anna-1", "anna-2" and
  // "anna-3". If "anna-1" is taken, the holder becomes "anna-2" and oldName then becomes "anna".
  for (int i = 1; i <= tries; ++i) {
    auto conflictName = NameForRename(pattern, newName, i);
    if (!conflictName) return core::Fail(conflictName.error());
    auto moved = Rename(newName, *conflictName);
    if (moved) {
      LOG_INFO(Log(), "Conflict user '{}' is renamed to '{}'", newName, *conflictName);
      // Set before the final rename, so the caller learns where the other account went even if
      // that rename fails.
      if (movedAside != nullptr) *movedAside = *conflictName;
      return Rename(oldName, newName);
    }
    // Only a taken name is worth trying the next number for.
    if (!core::Is(moved.error(), kErrUserExistsWhileRename)) return moved;
  }
  // Reached when every candidate is taken or tries is below 1. The holder keeps its name, though
  // its sessions have been ended by then.
  return core::Fail(kErrUserExistsWhileRename);
}

core::Status UserPlatform::Logout(std::string_view name) {
  LOG_INFO(Log(), "Logout user: '{}'", name);
  auto sessions = accounts_->ListSessions();
  if (!sessions) return core::Fail(sessions.error());
  // Every session of the account (ssh, console, desktop ...): one left open keeps the user in.
  bool found = false;
  core::Status result;
  for (const auto& session : *sessions) {
    if (!user::SameUsername(session.userName, name)) continue;
    found = true;
    LOG_INFO(Log(), "Logout: do system logout");
    // result tests as success until the first failure is stored, so the loop goes on ending
    // sessions while later errors are only dropped.
    if (auto st = accounts_->EndSession(session); !st && result) {
      result = core::Fail(core::Wrapf(st.error(), "Logout user failed ({})", st.error()));
    }
  }
  // The account itself is not looked up, so an unknown name without sessions gives this error too.
  if (!found) return core::Fail(kErrUserAlreadyLoggedOut);
  return result;
}

// Behaves exactly as Logout, including the error for an account that has no session.
core::Status UserPlatform::LogoutWithoutCheck(std::string_view name) { return Logout(name); }

core::Result<std::optional<platform::AccountDetails>> UserPlatform::BuiltinAdministrator() {
  return accounts_->BuiltinAdministrator();
}

core::Status UserPlatform::SetBuiltinAdministratorEnabled(bool enabled) {
  // The platform call takes the opposite sense, hence the negation.
  return accounts_->SetBuiltinAdministratorDisabled(!enabled);
}

}  // namespace user
