/*
 * Answers questions about the machine: its name, its processor and the folder for shared program
 * data. A failed name lookup or an unlisted processor gives an empty string, while a folder that
 * can't be found is an error.
 */
#include "platform/host.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/windows/win_text.hpp"

namespace platform {

std::string HostName() {
  wchar_t buf[256] = {};
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  // On success n is the length without the terminator.
  return win::Narrow(std::wstring_view(buf, n));
}

std::string Architecture() {
  SYSTEM_INFO info{};
  // The native call reports the real processor even to a 32-bit process on 64-bit Windows.
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "amd64";
    case PROCESSOR_ARCHITECTURE_ARM64: return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "386";
    case PROCESSOR_ARCHITECTURE_ARM: return "arm";
    default: return "";
  }
}

core::Result<std::filesystem::path> CommonAppDataFolder() {
  // A non-empty variable wins over the system's folder, and its path is not checked here.
  if (const wchar_t* env = _wgetenv(L"ORBIX_PROGRAMDATA"); env != nullptr && *env != L'\0') return std::filesystem::path(env);
  wchar_t* path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr) || path == nullptr) {
    if (path != nullptr) CoTaskMemFree(path);
    return core::Fail(core::Errorf("unable to find program data path: {}", win::ErrorText(static_cast<DWORD>(hr))));
  }
  std::filesystem::path out(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace platform
