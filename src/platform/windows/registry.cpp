/*
 * Reads one string value from the registry in two steps, size then data, and keeps three outcomes
 * apart: a missing key gives a default RegistryString, a missing value gives one whose first field
 * is true with no value, and other failures give an error.
 */
#include "platform/registry.hpp"

#include <windows.h>

#include "platform/windows/win_text.hpp"

namespace platform {

core::Result<RegistryString> ReadRegistryString(RegistryHive hive, std::string_view keyPath, std::string_view valueName) {
  HKEY root = hive == RegistryHive::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  HKEY key = nullptr;
  // The 64-bit view, whatever this program's own bitness.
  LSTATUS rc = RegOpenKeyExW(root, win::Wide(keyPath).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return RegistryString{};
  if (rc != ERROR_SUCCESS) return core::Fail(core::Errorf("open registry key {}: {}", keyPath, win::ErrorText(rc)));
  const std::wstring name = win::Wide(valueName);
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  RegistryString out{true, std::nullopt};
  // The value can change between the two calls. If it grows in all four rounds, rc still holds
  // ERROR_MORE_DATA and is reported as an error below.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    rc = RegGetValueW(key, nullptr, name.c_str(), flags, nullptr, nullptr, &size);
    if (rc != ERROR_SUCCESS) break;
    // The size is in bytes: 10 bytes give 5 characters, plus one spare.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = RegGetValueW(key, nullptr, name.c_str(), flags, nullptr, buf.data(), &got);
    if (rc == ERROR_MORE_DATA) continue;  // the value grew in between
    if (rc != ERROR_SUCCESS) break;
    buf.resize(got / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    out.value = win::Narrow(buf);
    break;
  }
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return out;
  if (rc != ERROR_SUCCESS)
    return core::Fail(core::Errorf("read registry value {}\\{}: {}", keyPath, valueName, win::ErrorText(rc)));
  return out;
}

}  // namespace platform
