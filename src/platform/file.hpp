#pragma once
// Plain file access at the operating-system boundary: open with a mode and permission
// bits, write, flush to disk, and change permission bits.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace platform {

// An error for a failed system call, in the form "open /x/y: No such file or directory";
// code is the system's error number (errno on Linux, GetLastError() on Windows).
core::Error SystemError(std::string_view op, const std::filesystem::path& path, int code);

// An open file as the operating system names it (a descriptor or a handle), opaque here.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFileHandle = -1;

enum class FileMode {
  kRead,
  kWriteTruncate,   // write-only, created if missing, truncated
  kAppend,          // write-only, created if missing, appending
  kWriteExclusive,  // write-only, created, fails when it exists
};

class File {
 public:
  // perm is the new file's mode on Linux. Windows: a file made with kWriteExclusive and no group
  // or other bits is closed to all but LocalSystem and the Administrators from its creation;
  // any other takes what its folder passes on.
  static core::Result<File> Open(const std::filesystem::path& path, FileMode mode, unsigned perm);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  core::Status Write(std::string_view bytes);
  core::Result<std::string> ReadAll();
  core::Result<uint64_t> Size() const;
  core::Status Sync();
  core::Status Close();

 private:
  File(FileHandle handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  FileHandle handle_ = kNoFileHandle;
  std::filesystem::path path_;
};

core::Status SetPermissions(const std::filesystem::path& path, unsigned perm);
// Renames a file within one folder, replacing whatever the new name held, in one step.
core::Status RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes a folder's entries (a rename or a new file in it) to disk.
core::Status SyncFolder(const std::filesystem::path& folder);
// True when the path's status can be queried.
bool PathExists(const std::filesystem::path& path);

// An exclusive lock on the first byte of a file, shared by no other open of the file in this
// or any other process. The file is created when missing.
class FileLock {
 public:
  // Waits until the lock is taken or the deadline passes (core::kFileLockLocked);
  // no deadline waits without limit.
  static core::Result<FileLock> Acquire(const std::filesystem::path& path,
                                        std::optional<std::chrono::steady_clock::time_point> deadline);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Releases the lock, and deletes the file while still holding it so that no other process
  // can be left waiting on a file that is gone. Returns the close's error; a failed delete
  // is reported through removeError.
  core::Status Release(std::optional<core::Error>* removeError = nullptr);

 private:
  FileLock(FileHandle handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  FileHandle handle_ = kNoFileHandle;
  std::filesystem::path path_;
};

}  // namespace platform
