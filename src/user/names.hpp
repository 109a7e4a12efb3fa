#pragma once
// Account-name rules shared by every platform: case-insensitive comparison and the name
// an account gets when it has to make way for another.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "db/verifier_db.hpp"

namespace user {

// Accounts the directory never manages and that never sign in through the pipe: the built-in
// guest account and the agent's own service account.
inline constexpr std::string_view kGuestAccount = "guest";
inline constexpr std::string_view kServiceAccount = db::kProxyAccount;

// Account names are limited to 20 bytes.
inline constexpr std::size_t kMaxUsernameBytes = 20;

// The same account name, letter case aside, compared the way the system compares account
// names (platform::SameAccountName): "ADMIN" = "admin", "ς" = "Σ", but "ß" != "ss".
bool SameUsername(std::string_view a, std::string_view b);

// For i = 0 the name itself; otherwise pattern ("{}-{}") formatted with the name and i.
// When that is longer than 20 bytes the name is shortened by the excess, cut back to a
// character boundary so no UTF-8 sequence is split, and the pattern formatted again.
// Fails only on a pattern that cannot be formatted with a name and a number.
core::Result<std::string> NameForRename(std::string_view pattern, std::string_view name, int i);

}  // namespace user
