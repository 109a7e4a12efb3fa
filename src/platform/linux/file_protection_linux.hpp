#pragma once
// How POSIX access lists name accounts: numeric user and group ids from the account files.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace platform {

struct AccountId {
  bool isGroup = false;
  std::uint32_t id = 0;
};

// The accounts root: $ORBIX_ACCOUNTS_ROOT, default "/"; accounts are read from
// <root>/etc/passwd and <root>/etc/group.
std::filesystem::path AccountsRoot();
// Resolves a name to a user, else to a group. Error "account '<name>' not found" when neither.
core::Result<AccountId> LookupAccount(std::string_view name);

}  // namespace platform
