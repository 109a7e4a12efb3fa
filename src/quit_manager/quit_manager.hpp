#pragma once
// Leaving the machine with a usable administrator when the agent stops managing it.
// Track records, once, whether the built-in accounts were enabled when the device was first
// approved; DoQuit re-enables the disabled administrators when no enabled one (besides the
// agent's own service account) is left, and then restores the recorded states.
#include <map>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "db/verifier_db.hpp"

namespace quit_manager {

// The record file in the data folder; written once, never updated.
inline constexpr std::string_view kQuitManagerFile = "quit_manager";
// The one account whose enabled state is recorded, under this key: the machine's built-in
// administrator, whatever the system calls it (renamed, or in the system's language). Where the
// system has none (Linux), nothing is recorded.
inline constexpr std::string_view kBuiltinAdministrator = "Administrator";
// The agent's own service account never counts as an administrator someone can sign in with.
inline constexpr std::string_view kServiceAccount = db::kProxyAccount;

struct UserContext {
  bool Enabled = false;
  ORBIX_JSON_FIELDS(JSON_FIELD(UserContext, Enabled, "enabled"))
};

struct QuitManager {
  std::map<std::string, UserContext> UserMap;
  ORBIX_JSON_FIELDS(JSON_FIELD(QuitManager, UserMap, "user_map"))
};

// Records the tracked accounts' enabled states unless the file already exists. Accounts
// that are missing or cannot be read are left out (and logged).
core::Status Track();

// The removal procedure, inside the machine-wide account lock. Failures are logged.
void DoQuit();

// Every local administrator with its enabled flag, the built-in administrator included under
// the name it has now. Accounts whose membership or state cannot be read are logged and left out.
core::Result<std::map<std::string, bool>> getAdmins();

// Enables every disabled account of the map (the built-in administrator through its own call).
void enableAdmins(const std::map<std::string, bool>& admins);

// Sets the built-in administrator back to the state the file records for it.
void recoverTracked();

}  // namespace quit_manager
