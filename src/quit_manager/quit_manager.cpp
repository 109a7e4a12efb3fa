/*
 * Saves the built-in administrator's enabled state once and, when management ends, re-enables
 * local administrators if no usable one is left. Track writes the record. DoQuit later holds the
 * account lock while it cleans up the listed users' settings, takes the name-to-enabled map from
 * getAdmins, passes it to enableAdmins and then calls recoverTracked. That order matters, because
 * enableAdmins may also turn on the built-in account and recoverTracked has the last word on it.
 * Neither of these two takes the lock itself.
 */
#include "quit_manager/quit_manager.hpp"

#include <optional>

#include "core/format.hpp"
#include "logger/logger.hpp"
#include "user/user.hpp"
#include "utils/data_folder.hpp"
#include "utils/files.hpp"
#include "utils/system_lock.hpp"

namespace quit_manager {
namespace {

logger::CLogger& log = logger::New("lib_quit_manager");

core::Result<std::filesystem::path> RecordPath() { return utils::GetDataFolder(kQuitManagerFile); }

}  // namespace

core::Status Track() {
  auto path = RecordPath();
  if (!path) return core::Fail(path.error());
  // An existing record ends the call with success, so a state changed since then cannot replace
  // the first one.
  if (utils::IsFileExist(*path)) return {};

  QuitManager record;
  // Found by what it is, not by name: an ordinary account may be called "Administrator".
  auto admin = user::Default()->BuiltinAdministrator();
  if (!admin) {
    LOG_ERROR(log, "user.IsExists failed {}", admin.error());
  } else if (!*admin) {
    LOG_INFO(log, "quit_manager track for {} not exists", kBuiltinAdministrator);
  } else {
    record.UserMap[std::string(kBuiltinAdministrator)] = UserContext{!(*admin)->disabled};
  }
  // Written even with an empty UserMap, which makes later calls return early and leaves
  // recoverTracked nothing to apply.
  return utils::ReplaceFile(*path, core::json::Encode(record), 0600);
}

void DoQuit() {
  auto lock = user::SyncCritical();
  if (auto st = utils::EnterCritical(*lock, user::kSyncCriticalWait); !st) {
    if (core::Is(st.error(), core::kServiceAborted)) {
      LOG_ERROR(log, "lock user.SyncCritical, service aborted");
    } else {
      LOG_ERROR(log, "lock user.SyncCritical, {}", st.error());
    }
    return;
  }

  // The lambda lets its early returns still reach LeaveCritical below.
  [&] {
    auto users = user::Default();
    auto names = users->List();
    if (!names) return;
    // Runs for the listed users before the administrators are checked, so it happens even when an
    // enabled one then ends the procedure.
    for (const auto& name : *names) (void)users->CleanupUserSetting(name);

    auto admins = getAdmins();
    if (!admins) {
      LOG_ERROR(log, "DoQuit: getAdmins failed, {}", admins.error());
      return;
    }
    for (const auto& [name, enabled] : *admins) {
      // One enabled administrator is enough to stop: with {Administrator: false, bob: true}
      // nothing is re-enabled and the record is not applied.
      if (enabled && !users->SameUsername(name, kServiceAccount)) {
        LOG_INFO(log, "DoQuit: There's an enabled admin ({}), skip", name);
        return;
      }
    }
    LOG_INFO(log, "DoQuit: There's no enabled admin, do quit");
    enableAdmins(*admins);
    recoverTracked();
  }();

  if (auto st = utils::LeaveCritical(*lock); !st) LOG_ERROR(log, "unlock user.SyncCritical, {}", st.error());
}

core::Result<std::map<std::string, bool>> getAdmins() {
  auto users = user::Default();
  auto names = users->List();
  if (!names) return core::Fail(names.error());
  std::map<std::string, bool> admins;
  for (const auto& name : *names) {
    auto isAdmin = users->IsUserInAdminGroup(name);
    if (!isAdmin) {
      LOG_ERROR(log, "enableAdmins: IsUserInAdminGroup for {} failed, {}", name, isAdmin.error());
      // A skipped account is absent from the map, so DoQuit neither counts it as enabled nor
      // re-enables it.
      continue;
    }
    if (!*isAdmin) continue;
    auto enabled = users->GetEnabled(name);
    if (!enabled) {
      LOG_ERROR(log, "enableAdmins: GetEnabled for {} failed, {}", name, enabled.error());
      continue;
    }
    admins[name] = *enabled;
  }
  // The built-in administrator is outside the list; the system keeps it in the administrators
  // group.
  if (auto admin = users->BuiltinAdministrator(); !admin) {
    LOG_ERROR(log, "enableAdmins: GetEnabled for {} failed, {}", kBuiltinAdministrator, admin.error());
  } else if (*admin) {
    admins[(*admin)->name] = !(*admin)->disabled;
  }
  return admins;
}

void enableAdmins(const std::map<std::string, bool>& admins) {
  auto users = user::Default();
  std::optional<std::string> builtinName;  // "" when there is none or it cannot be read
  for (const auto& [name, enabled] : admins) {
    if (enabled) continue;
    LOG_INFO(log, "enableAdmins: re-enable {}", name);
    if (!builtinName) {
      auto admin = users->BuiltinAdministrator();
      // Looked up once, at the first disabled account. A failed lookup is kept as an empty name
      // and not repeated, and the accounts then go through SetEnabled.
      builtinName = admin && *admin ? (*admin)->name : std::string();
    }
    const bool builtin = !builtinName->empty() && users->SameUsername(name, *builtinName);
    if (auto st = builtin ? users->SetBuiltinAdministratorEnabled(true) : users->SetEnabled(name, true); !st) {
      LOG_ERROR(log, "enableAdmins: SetEnabled for {} failed, {}", name, st.error());
    }
  }
}

void recoverTracked() {
  QuitManager record;
  auto path = RecordPath();
  core::Status read = path ? utils::ReadFileToStruct(*path, record) : core::Status(core::Fail(path.error()));
  if (!read) {
    LOG_ERROR(log, "recoverTracked: ReadFileToStruct failed, {}", read.error());
    return;
  }
  auto users = user::Default();
  for (const auto& [name, ctx] : record.UserMap) {
    // Only the account the agent tracks, whatever else the file may hold.
    if (name != kBuiltinAdministrator) continue;
    LOG_INFO(log, "DoQuitRecover for {}, {}", name, core::Braced(ctx.Enabled));
    // The record's key is fixed, so the state reaches the built-in account even after a rename. A
    // recorded false disables it again after enableAdmins turned it on.
    if (auto st = users->SetBuiltinAdministratorEnabled(ctx.Enabled); !st) {
      LOG_ERROR(log, "DoQuitRecover for {}, {} failed {}", name, core::Braced(ctx.Enabled), st.error());
    }
  }
}

}  // namespace quit_manager
