/*
 * Makes sure a local account for the service exists. EnsureServiceAccount looks the name up first
 * and leaves an account it finds as it is. Only when the name is unknown does it draw a password,
 * create the account with it and wipe its copy, so the password is not returned to the caller.
 */
#include "platform/service_account.hpp"

#include <windows.h>
#include <bcrypt.h>
#include <lm.h>

#include <array>
#include <string>

#include "platform/windows/win_text.hpp"

namespace platform {
namespace {

constexpr std::wstring_view kLower = L"abcdefghijkmnopqrstuvwxyz";
constexpr std::wstring_view kUpper = L"ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::wstring_view kDigits = L"23456789";
constexpr std::wstring_view kSymbols = L"!#%+-.:=?@_~";
constexpr size_t kPasswordLength = 32;

// A password that meets any complexity policy (every class present, long) and that nobody
// ever sees: the account is only ever used by the service control manager's logon.
core::Result<std::wstring> RandomPassword() {
  const std::array<std::wstring_view, 4> classes{kLower, kUpper, kDigits, kSymbols};
  // Two random bytes per character: the first picks the class, the second the character in it. For
  // i = 5, bytes 10 and 11 holding 7 and 30 give class 7 % 4 = 3, the symbols, and index 30 % 12 =
  // 6, the colon.
  std::array<unsigned char, kPasswordLength * 2> random{};
  if (BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    return core::Fail("BCryptGenRandom failed");
  std::wstring password(kPasswordLength, L'\0');
  for (size_t i = 0; i < kPasswordLength; ++i) {
    // The first four characters take one of each class; the rest any class.
    const auto& set = classes[i < classes.size() ? i : random[2 * i] % classes.size()];
    password[i] = set[random[2 * i + 1] % set.size()];
  }
  SecureZeroMemory(random.data(), random.size());
  return password;
}

}  // namespace

core::Result<ServiceAccountOutcome> EnsureServiceAccount(std::string_view name) {
  ServiceAccountOutcome outcome;
  outcome.where = "this computer's local accounts";
  const std::wstring wname = win::Wide(name);
  BYTE* info = nullptr;
  NET_API_STATUS rc = NetUserGetInfo(nullptr, wname.c_str(), 0, &info);
  if (info != nullptr) NetApiBufferFree(info);
  if (rc == NERR_Success) return outcome;
  if (rc != NERR_UserNotFound) return core::Fail(win::CallError("NetUserGetInfo", rc));

  auto password = RandomPassword();
  if (!password) return core::Fail(password.error());
  std::wstring comment = L"Orbix identity agent service";
  USER_INFO_1 user{};
  user.usri1_name = const_cast<wchar_t*>(wname.c_str());
  user.usri1_password = password->data();
  user.usri1_priv = USER_PRIV_USER;
  user.usri1_comment = comment.data();
  // An expired password would stop the service from logging on.
  user.usri1_flags = UF_SCRIPT | UF_DONT_EXPIRE_PASSWD;
  DWORD badField = 0;
  rc = NetUserAdd(nullptr, 1, reinterpret_cast<BYTE*>(&user), &badField);
  // Wiped before rc is looked at, so a failed creation clears it too.
  SecureZeroMemory(password->data(), password->size() * sizeof(wchar_t));
  if (rc != NERR_Success) return core::Fail(win::CallError("NetUserAdd", rc));
  outcome.created = true;
  return outcome;
}

std::string ServiceAccountHelp(std::string_view name) {
  return "The service account " + std::string(name) +
         " is created, when missing, among this computer's local accounts, with a\nrandom password that nobody "
         "keeps.";
}

}  // namespace platform
