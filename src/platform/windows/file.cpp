#include "platform/file.hpp"

#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <thread>

#include "platform/windows/win_text.hpp"

namespace platform {
namespace {

HANDLE H(FileHandle h) { return reinterpret_cast<HANDLE>(h); }
FileHandle F(HANDLE h) { return reinterpret_cast<FileHandle>(h); }

// Shared the way POSIX files are: others may read, write, rename and delete an open file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long a lock file may stay pending deletion before the refusal counts as real.
constexpr std::chrono::seconds kPendingDeleteLimit{10};

}  // namespace

core::Error SystemError(std::string_view op, const std::filesystem::path& path, int code) {
  return core::Errorf("{} {}: {}", op, path.string(), win::ErrorText(static_cast<DWORD>(code)));
}

core::Result<File> File::Open(const std::filesystem::path& path, FileMode mode, unsigned perm) {
  // Files take their access list from the folder they are created in, except a new file for its
  // owner alone (a key, a registration record): it is closed to everyone but LocalSystem and the
  // Administrators from its creation, wherever it lies.
  PSECURITY_DESCRIPTOR ownerOnly = nullptr;
  if (mode == FileMode::kWriteExclusive && (perm & 077) == 0 &&
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &ownerOnly,
                                                            nullptr))
    return core::Fail(SystemError("open", path, static_cast<int>(GetLastError())));
  SECURITY_ATTRIBUTES sa{sizeof sa, ownerOnly, FALSE};
  DWORD access = GENERIC_WRITE;
  DWORD disposition = OPEN_ALWAYS;
  switch (mode) {
    case FileMode::kRead: access = GENERIC_READ; disposition = OPEN_EXISTING; break;
    case FileMode::kWriteTruncate: disposition = CREATE_ALWAYS; break;
    case FileMode::kAppend: access = FILE_APPEND_DATA | SYNCHRONIZE; disposition = OPEN_ALWAYS; break;
    case FileMode::kWriteExclusive: disposition = CREATE_NEW; break;
  }
  HANDLE h = CreateFileW(path.wstring().c_str(), access, kShareAll, ownerOnly != nullptr ? &sa : nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | (mode == FileMode::kWriteExclusive ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                         nullptr);
  const DWORD code = GetLastError();
  if (ownerOnly != nullptr) LocalFree(ownerOnly);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(SystemError("open", path, static_cast<int>(code)));
  return File(F(h), path);
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = kNoFileHandle; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kNoFileHandle;
  }
  return *this;
}

File::~File() { (void)Close(); }

core::Status File::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(H(handle_), bytes.data(), chunk, &n, nullptr))
      return core::Fail(SystemError("write", path_, static_cast<int>(GetLastError())));
    bytes.remove_prefix(n);
  }
  return {};
}

core::Result<std::string> File::ReadAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(H(handle_), buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return out;
      return core::Fail(SystemError("read", path_, static_cast<int>(err)));
    }
    if (n == 0) return out;
    out.append(buf, n);
  }
}

core::Result<uint64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(H(handle_), &size)) return core::Fail(SystemError("stat", path_, static_cast<int>(GetLastError())));
  return static_cast<uint64_t>(size.QuadPart);
}

core::Status File::Sync() {
  if (!FlushFileBuffers(H(handle_))) return core::Fail(SystemError("sync", path_, static_cast<int>(GetLastError())));
  return {};
}

core::Status File::Close() {
  if (handle_ == kNoFileHandle) return {};
  HANDLE h = H(handle_);
  handle_ = kNoFileHandle;
  if (!CloseHandle(h)) return core::Fail(SystemError("close", path_, static_cast<int>(GetLastError())));
  return {};
}

core::Status SetPermissions(const std::filesystem::path& path, unsigned perm) {
  // Only the owner-write bit has a Windows form: the read-only attribute.
  DWORD attrs = GetFileAttributesW(path.wstring().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return core::Fail(SystemError("chmod", path, static_cast<int>(GetLastError())));
  DWORD want = (perm & 0200) != 0 ? (attrs & ~DWORD{FILE_ATTRIBUTE_READONLY}) : (attrs | FILE_ATTRIBUTE_READONLY);
  if (want != attrs && !SetFileAttributesW(path.wstring().c_str(), want))
    return core::Fail(SystemError("chmod", path, static_cast<int>(GetLastError())));
  return {};
}

core::Status RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A name another handle still holds open cannot be replaced (access denied or a sharing
  // violation), even with delete sharing. Readers here hold a file only for one read, so the
  // replacement waits a bounded while for them instead of losing the new content.
  constexpr auto kReaderWait = std::chrono::seconds(5);
  const auto deadline = std::chrono::steady_clock::now() + kReaderWait;
  for (;;) {
    if (MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    DWORD err = GetLastError();
    bool held = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
    if (!held || std::chrono::steady_clock::now() >= deadline) return core::Fail(SystemError("rename", to, static_cast<int>(err)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

core::Status SyncFolder(const std::filesystem::path& folder) {
  // NTFS journals folder entries itself, and MoveFileEx above writes through; a folder
  // handle only has to be reachable.
  DWORD attrs = GetFileAttributesW(folder.wstring().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return core::Fail(SystemError("open", folder, static_cast<int>(GetLastError())));
  return {};
}

bool PathExists(const std::filesystem::path& path) {
  return GetFileAttributesW(path.wstring().c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// True when h still names the file at path (a releasing holder may have deleted it).
bool SameFile(HANDLE h, const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  if (!GetFileInformationByHandle(h, &a)) return false;
  HANDLE other = CreateFileW(path.wstring().c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(other, &b) != 0;
  CloseHandle(other);
  return ok && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

core::Result<FileLock> FileLock::Acquire(const std::filesystem::path& path,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono_literals;
  auto pause = 1ms;
  // When the opens started to be refused; the epoch while they are not.
  std::chrono::steady_clock::time_point deniedSince{};
  for (;;) {
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      // A holder deleting the file on release leaves it pending deletion (access denied) until
      // the last handle on it closes; access denied for longer than that is a real refusal.
      const auto now = std::chrono::steady_clock::now();
      if (err == ERROR_ACCESS_DENIED && deniedSince == std::chrono::steady_clock::time_point{}) deniedSince = now;
      if (err != ERROR_ACCESS_DENIED || now - deniedSince > kPendingDeleteLimit)
        return core::Fail(SystemError("open", path, static_cast<int>(err)));
    } else {
      deniedSince = {};
      for (;;) {
        OVERLAPPED ov{};
        // Never a waiting lock: under Wine it is not granted once the holder unlocks.
        if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
          if (SameFile(h, path)) return FileLock(F(h), path);
          break;  // locked a file its holder deleted on release: open the new one
        }
        DWORD err = GetLastError();
        if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
          CloseHandle(h);
          return core::Fail(SystemError("lock", path, static_cast<int>(err)));
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
        std::chrono::steady_clock::duration wait = pause;
        if (deadline) wait = std::min<std::chrono::steady_clock::duration>(pause, *deadline - std::chrono::steady_clock::now());
        if (wait > 0ms) std::this_thread::sleep_for(wait);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
      }
      CloseHandle(h);
    }
    auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) return core::Fail(core::kFileLockLocked);
    std::this_thread::sleep_for(pause);
  }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kNoFileHandle;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kNoFileHandle;
  }
  return *this;
}

FileLock::~FileLock() { (void)Release(); }

core::Status FileLock::Release(std::optional<core::Error>* removeError) {
  if (handle_ == kNoFileHandle) return {};
  HANDLE h = H(handle_);
  handle_ = kNoFileHandle;
  if (SameFile(h, path_) && !DeleteFileW(path_.wstring().c_str()) && removeError != nullptr) {
    *removeError = SystemError("remove", path_, static_cast<int>(GetLastError()));
  }
  OVERLAPPED ov{};
  UnlockFileEx(h, 0, 1, 0, &ov);
  if (!CloseHandle(h)) return core::Fail(SystemError("close", path_, static_cast<int>(GetLastError())));
  return {};
}

}  // namespace platform
