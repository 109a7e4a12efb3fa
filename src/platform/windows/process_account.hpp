#pragma once
// The account a process runs as: its token's user, as a SID string.
#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace platform::win {

core::Result<std::string> TokenAccount(HANDLE token);
core::Result<std::string> ProcessAccount(DWORD pid);
// Whether sid (a SID string) names the same account as account; false when either is no SID.
bool SameAccount(std::string_view sid, std::string_view account);

}  // namespace platform::win
