#pragma once
// The data folder's protection on Windows as one table of the calls it makes, so that a test
// can answer as Windows does where the system it runs on keeps no access lists (Wine).
#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace platform::win {

// What a handle opened without following a link tells of its file or folder.
struct NodeInfo {
  bool folder = false;
  bool reparse = false;  // a link, junction or mount point
  DWORD links = 1;       // names of a file (hard links)
};

// Each call answers a Win32 error code, 0 for success.
struct FolderApi {
  // CreateDirectoryW with the descriptor; ERROR_ALREADY_EXISTS when something has the name.
  std::function<DWORD(const std::wstring& path, PSECURITY_DESCRIPTOR sd)> createFolder;
  // Opens the path itself (a link is not followed) for reading and changing its descriptor.
  std::function<DWORD(const std::wstring& path, HANDLE* out)> open;
  std::function<void(HANDLE)> close;
  std::function<DWORD(HANDLE, NodeInfo* out)> info;
  // The owner and access list, as a self-relative descriptor.
  std::function<DWORD(HANDLE, std::vector<BYTE>* out)> getSecurity;
  // Sets owner and access list; protect stops what the folder above passes on.
  std::function<DWORD(HANDLE, PSID owner, PACL dacl, bool protect)> setSecurity;
  // The names inside a folder, without "." and "..".
  std::function<DWORD(const std::wstring& folder, std::vector<std::wstring>* out)> list;
  // Removes a link or a file's name itself, never what a link points to.
  std::function<DWORD(const std::wstring& path, bool folder)> removeLink;
};

// The system's own calls. Taking ownership, backup and restore are enabled in the process's
// token where it holds them, so that a folder whose list keeps its caller out can be repaired.
FolderApi SystemFolderApi();

// The descriptors the protection writes, in the system's text form (SDDL).
inline constexpr wchar_t kProtectedFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr wchar_t kResetFolderSddl[] = L"O:BAD:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)";
inline constexpr wchar_t kResetFileSddl[] = L"O:BAD:(A;ID;FA;;;SY)(A;ID;FA;;;BA)";

// True when the descriptor's owner is LocalSystem or Administrators and its access list (not
// absent) names nobody else.
bool TrustedDescriptor(PSECURITY_DESCRIPTOR sd);
// The owner and access list of the descriptor in SDDL, for the log.
std::string DescriptorText(PSECURITY_DESCRIPTOR sd);

// platform::ProtectDataFolder on the given table.
core::Result<std::vector<std::string>> ProtectDataFolder(const FolderApi& api, const std::filesystem::path& dataFolder,
                                                         bool create);

}  // namespace platform::win
