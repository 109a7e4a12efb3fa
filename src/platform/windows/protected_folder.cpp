#include "platform/windows/protected_folder.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include <fmt/format.h>

#include "platform/file_protection.hpp"
#include "platform/windows/acl.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/win_text.hpp"

namespace platform::win {

namespace fs = std::filesystem;

namespace {

using OwnedDescriptor = std::unique_ptr<void, LocalFreer>;

OwnedDescriptor FromSddl(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return nullptr;
  return OwnedDescriptor(sd);
}

bool IsSystemOrAdministrators(PSID sid) {
  return sid != nullptr && (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

core::Error PathError(std::string_view op, const fs::path& path, DWORD code) {
  return core::Errorf("{} {}: {}", op, path.string(), ErrorText(code));
}

// Sets the descriptor given in SDDL on an open file or folder.
DWORD SetFromSddl(const FolderApi& api, HANDLE h, const wchar_t* sddl, bool protect) {
  OwnedDescriptor sd = FromSddl(sddl);
  if (!sd) return GetLastError();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  if (!GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted))
    return GetLastError();
  return api.setSecurity(h, owner, dacl, protect);
}

struct Walk {
  const FolderApi& api;
  std::vector<std::string>& repairs;
  int reset = 0;

  // Resets everything inside folder (already closed to others) to inherit its list.
  core::Status inside(const fs::path& folder) {
    std::vector<std::wstring> names;
    if (DWORD rc = api.list(folder.native(), &names); rc != 0) return core::Fail(PathError("list", folder, rc));
    for (const std::wstring& name : names) {
      const fs::path child = folder / name;
      HANDLE h = nullptr;
      if (DWORD rc = api.open(child.native(), &h); rc != 0) {
        if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) continue;
        return core::Fail(PathError("open", child, rc));
      }
      NodeInfo node;
      DWORD rc = api.info(h, &node);
      // Closed to others first, then looked at again: nobody can turn it into a link after that.
      if (rc == 0 && !node.reparse && node.links <= 1) {
        rc = SetFromSddl(api, h, node.folder ? kResetFolderSddl : kResetFileSddl, false);
        if (rc == 0) rc = api.info(h, &node);
        if (rc == 0) ++reset;
      }
      api.close(h);
      if (rc != 0) return core::Fail(PathError("reset the access list of", child, rc));
      if (node.reparse || node.links > 1) {
        if (DWORD gone = api.removeLink(child.native(), node.folder); gone != 0)
          return core::Fail(PathError("remove the link", child, gone));
        repairs.push_back(fmt::format("removed {}: {} (never followed)", child.string(),
                                      node.reparse ? "a link or junction" : "another name of a file elsewhere"));
        continue;
      }
      if (node.folder) {
        if (auto st = inside(child); !st) return st;
      }
    }
    return {};
  }
};

// Makes the folder protected from its creation, or checks it. True when it had to be taken
// over: what is inside may have been planted.
core::Result<bool> EnsureFolder(const FolderApi& api, const fs::path& path, bool create, std::vector<std::string>& repairs,
                                bool& missing) {
  missing = false;
  if (create) {
    OwnedDescriptor sd = FromSddl(kProtectedFolderSddl);
    if (!sd) return core::Fail(CallError("ConvertStringSecurityDescriptorToSecurityDescriptor", GetLastError()));
    const DWORD rc = api.createFolder(path.native(), sd.get());
    if (rc == 0) return false;
    if (rc != ERROR_ALREADY_EXISTS) return core::Fail(PathError("create folder", path, rc));
  }
  HANDLE h = nullptr;
  if (DWORD rc = api.open(path.native(), &h); rc != 0) {
    if (!create && (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND)) {
      missing = true;
      return false;
    }
    return core::Fail(PathError("open", path, rc));
  }
  struct Closer {
    const FolderApi& api;
    HANDLE h;
    ~Closer() { api.close(h); }
  } closer{api, h};
  const auto refuseLink = [&](const NodeInfo& node) -> core::Status {
    if (node.reparse)
      return core::Fail(core::Errorf("{} is a link or junction, not a folder of its own: refused (remove it)", path.string()));
    if (!node.folder) return core::Fail(core::Errorf("{} is not a folder", path.string()));
    return {};
  };
  NodeInfo node;
  if (DWORD rc = api.info(h, &node); rc != 0) return core::Fail(PathError("open", path, rc));
  if (auto st = refuseLink(node); !st) return core::Fail(st.error());
  std::vector<BYTE> sd;
  if (DWORD rc = api.getSecurity(h, &sd); rc != 0) return core::Fail(PathError("read the access list of", path, rc));
  if (TrustedDescriptor(sd.data())) return false;
  if (DWORD rc = SetFromSddl(api, h, kProtectedFolderSddl, true); rc != 0)
    return core::Fail(PathError("take ownership of", path, rc));
  if (DWORD rc = api.info(h, &node); rc != 0) return core::Fail(PathError("open", path, rc));
  if (auto st = refuseLink(node); !st) return core::Fail(st.error());
  repairs.push_back(fmt::format("took ownership of {} (was {}) and closed it to everyone but LocalSystem and Administrators",
                                path.string(), DescriptorText(sd.data())));
  return true;
}

bool EnablePrivilege(HANDLE token, const wchar_t* name) {
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) return false;
  return AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS;
}

}  // namespace

bool TrustedDescriptor(PSECURITY_DESCRIPTOR sd) {
  if (sd == nullptr) return false;
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !IsSystemOrAdministrators(owner)) return false;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) return false;
    const auto* header = static_cast<ACE_HEADER*>(raw);
    // Every basic entry type keeps its SID at the same place.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) return false;
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (!IsSystemOrAdministrators(&static_cast<ACCESS_ALLOWED_ACE*>(raw)->SidStart)) return false;
  }
  return true;
}

std::string DescriptorText(PSECURITY_DESCRIPTOR sd) {
  wchar_t* text = nullptr;
  if (sd == nullptr ||
      !ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
                                                            nullptr))
    return "unreadable";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

core::Result<std::vector<std::string>> ProtectDataFolder(const FolderApi& api, const fs::path& dataFolder, bool create) {
  std::vector<std::string> repairs;
  bool takenOver = false;
  for (const fs::path& folder : {dataFolder.parent_path(), dataFolder}) {
    bool missing = false;
    auto taken = EnsureFolder(api, folder, create, repairs, missing);
    if (!taken) return core::Fail(taken.error());
    if (missing) return repairs;
    // Under a maker's folder that somebody else held, the data folder may have been swapped too.
    takenOver = takenOver || *taken;
  }
  if (!takenOver) return repairs;
  Walk walk{api, repairs};
  if (auto st = walk.inside(dataFolder); !st) return core::Fail(st.error());
  if (walk.reset > 0)
    repairs.push_back(fmt::format("reset the access lists of {} entries inside {} to what the folder passes on",
                                  walk.reset, dataFolder.string()));
  return repairs;
}

FolderApi SystemFolderApi() {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    for (const wchar_t* name : {SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME, SE_BACKUP_NAME}) EnablePrivilege(token, name);
    CloseHandle(token);
  }
  FolderApi api;
  api.createFolder = [](const std::wstring& path, PSECURITY_DESCRIPTOR sd) -> DWORD {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    return CreateDirectoryW(path.c_str(), &sa) ? 0 : GetLastError();
  };
  api.open = [](const std::wstring& path, HANDLE* out) -> DWORD {
    HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    *out = h;
    return 0;
  };
  api.close = [](HANDLE h) { CloseHandle(h); };
  api.info = [](HANDLE h, NodeInfo* out) -> DWORD {
    BY_HANDLE_FILE_INFORMATION i{};
    if (!GetFileInformationByHandle(h, &i)) return GetLastError();
    out->folder = (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out->reparse = (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out->links = i.nNumberOfLinks;
    return 0;
  };
  api.getSecurity = [](HANDLE h, std::vector<BYTE>* out) -> DWORD {
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return rc;
    OwnedDescriptor owned(sd);
    const DWORD size = GetSecurityDescriptorLength(sd);
    out->assign(static_cast<BYTE*>(sd), static_cast<BYTE*>(sd) + size);
    return 0;
  };
  api.setSecurity = [](HANDLE h, PSID owner, PACL dacl, bool protect) -> DWORD {
    const SECURITY_INFORMATION info = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                      (protect ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    return SetSecurityInfo(h, SE_FILE_OBJECT, info, owner, nullptr, dacl, nullptr);
  };
  api.list = [](const std::wstring& folder, std::vector<std::wstring>* out) -> DWORD {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD rc = GetLastError();
      return rc == ERROR_FILE_NOT_FOUND ? 0 : rc;
    }
    do {
      const std::wstring_view name = data.cFileName;
      if (name != L"." && name != L"..") out->emplace_back(name);
    } while (FindNextFileW(find, &data));
    const DWORD rc = GetLastError();
    FindClose(find);
    return rc == ERROR_NO_MORE_FILES ? 0 : rc;
  };
  api.removeLink = [](const std::wstring& path, bool folder) -> DWORD {
    const BOOL ok = folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    return ok ? 0 : GetLastError();
  };
  return api;
}

}  // namespace platform::win

namespace platform {

core::Result<std::vector<std::string>> ProtectDataFolder(const std::filesystem::path& dataFolder, bool create) {
  // The common application-data folder itself is the system's; a moved one (tests) may be missing.
  std::error_code ec;
  const std::filesystem::path base = dataFolder.parent_path().parent_path();
  if (create && !std::filesystem::exists(base, ec) && !std::filesystem::create_directories(base, ec) && ec)
    return core::Fail(core::Errorf("create folder {}: {}", base.string(), ec.message()));
  return win::ProtectDataFolder(win::SystemFolderApi(), dataFolder, create);
}

}  // namespace platform
