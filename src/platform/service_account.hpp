#pragma once
// The agent's service account, made by the installation when it is missing. The agent itself
// never creates an account; only the enrolment tool calls this.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace platform {

struct ServiceAccountOutcome {
  bool created = false;
  // Where the account lives, for the tool's report ("this computer's local accounts", a moved
  // accounts root, ...).
  std::string where;
};

// Creates the local account name when no account has that name: on Windows a normal account
// with a random strong password that nobody keeps and that never expires, no logon script run;
// on Linux a system account without a home or login shell, made with the shadow tools (in the
// moved accounts root $ORBIX_ACCOUNTS_ROOT when set, otherwise in the machine's own files).
core::Result<ServiceAccountOutcome> EnsureServiceAccount(std::string_view name);

// One or two lines for a tool's help: where EnsureServiceAccount puts the account.
std::string ServiceAccountHelp(std::string_view name);

}  // namespace platform
