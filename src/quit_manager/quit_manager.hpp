#pragma once
// Leaving the machine with a usable administrator when the agent stops managing it.
// Track records, once, whether the built-in accounts were enabled when the device was first
// approved; DoQuit re-enables the disabled administrators when no enabled one (besides the
// agent's own service account) is left, and then restores the recorded states.
#include <array>
#include <map>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "db/verifier_db.hpp"

namespace quit_manager {

// The record file in the data folder; written once, never updated.
inline constexpr std::string_view kQuitManagerFile = "quit_manager";
// Accounts whose enabled state is recorded.
inline constexpr std::array<std::string_view, 1> kTrackedUsers = {"Administrator"};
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

// Every local administrator with its enabled flag. Accounts whose membership or state
// cannot be read are logged and left out.
core::Result<std::map<std::string, bool>> getAdmins();

// Enables every disabled account of the map.
void enableAdmins(const std::map<std::string, bool>& admins);

// Sets each tracked account recorded in the file back to its recorded state.
void recoverTracked();

}  // namespace quit_manager
