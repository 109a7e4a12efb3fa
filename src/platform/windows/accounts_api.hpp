#pragma once
// The system calls the Windows account platform makes, as one table of function pointers.
// The network-management and session libraries are loaded by name from the system folder at
// start (the agent's executable imports neither), and a test can hand in a table of its own
// where the system it runs on lacks a call.
#include <windows.h>
#include <lm.h>
#include <wtsapi32.h>

#include <memory>
#include <string>

#include "core/error.hpp"
#include "platform/accounts.hpp"

namespace platform::win {

struct AccountApi {
  decltype(&::NetUserEnum) NetUserEnum = nullptr;
  decltype(&::NetUserGetInfo) NetUserGetInfo = nullptr;
  decltype(&::NetUserSetInfo) NetUserSetInfo = nullptr;
  decltype(&::NetUserGetLocalGroups) NetUserGetLocalGroups = nullptr;
  decltype(&::NetLocalGroupAddMembers) NetLocalGroupAddMembers = nullptr;
  decltype(&::NetLocalGroupDelMembers) NetLocalGroupDelMembers = nullptr;
  decltype(&::NetApiBufferFree) NetApiBufferFree = nullptr;
  decltype(&::WTSEnumerateSessionsW) WTSEnumerateSessionsW = nullptr;
  decltype(&::WTSQuerySessionInformationW) WTSQuerySessionInformationW = nullptr;
  decltype(&::WTSLogoffSession) WTSLogoffSession = nullptr;
  decltype(&::WTSFreeMemory) WTSFreeMemory = nullptr;
  decltype(&::LookupAccountNameW) LookupAccountNameW = nullptr;
  decltype(&::LookupAccountSidW) LookupAccountSidW = nullptr;
};

// The table of the running system: netapi32.dll and wtsapi32.dll from the system folder only.
core::Result<AccountApi> LoadAccountApi();

// The agent's own service account, which no call reaches.
inline constexpr std::string_view kServiceAccountName = "velkornaccount";

// The accounts platform on the given table.
std::unique_ptr<IAccounts> NewAccounts(const AccountApi& api);

}  // namespace platform::win
