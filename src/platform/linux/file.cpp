/*
 * Wraps file descriptors for reading, writing, syncing and renaming, and builds a lock between
 * processes on top of a lock file. File and FileLock each own one descriptor; moving hands it
 * over, and the destructor closes it without reporting an error. FileLock creates the file, locks
 * its first byte and deletes the file again on release. Acquire and Release therefore depend on
 * each other: since the file can vanish while others wait for it, a lock counts only if the path
 * still leads to the locked file.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace platform {
namespace {

int Fd(FileHandle h) { return static_cast<int>(h); }

}  // namespace

core::Error SystemError(std::string_view op, const std::filesystem::path& path, int code) {
  return core::Errorf("{} {}: {}", op, path.string(), std::strerror(code));
}

core::Result<File> File::Open(const std::filesystem::path& path, FileMode mode, unsigned perm) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case FileMode::kRead: flags |= O_RDONLY; break;
    case FileMode::kWriteTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case FileMode::kAppend: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    // Exclusive creation fails if anything already has this name, even a dangling link, so the
    // caller knows the file is new.
    case FileMode::kWriteExclusive: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
  }
  // The permissions matter only when the call creates the file, and the umask can still take bits
  // away.
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
  if (fd < 0) return core::Fail(SystemError("open", path, errno));
  return File(static_cast<FileHandle>(fd), path);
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

// One write call may take only part of the bytes, so the loop drops what was written and goes on
// with the rest. After a failure part of the data may already be in the file.
core::Status File::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(Fd(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(SystemError("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads from the current position to the end, not from the start of the file.
core::Result<std::string> File::ReadAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(Fd(handle_), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(SystemError("read", path_, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

core::Result<uint64_t> File::Size() const {
  struct stat st {};
  if (::fstat(Fd(handle_), &st) != 0) return core::Fail(SystemError("stat", path_, errno));
  return static_cast<uint64_t>(st.st_size);
}

core::Status File::Sync() {
  if (::fsync(Fd(handle_)) != 0) return core::Fail(SystemError("sync", path_, errno));
  return {};
}

core::Status File::Close() {
  if (handle_ == kNoFileHandle) return {};
  int fd = Fd(handle_);
  // The handle is cleared before the close because Linux frees the descriptor even when close
  // reports an error; a second try could hit a descriptor opened since.
  handle_ = kNoFileHandle;
  if (::close(fd) != 0) return core::Fail(SystemError("close", path_, errno));
  return {};
}

core::Status SetPermissions(const std::filesystem::path& path, unsigned perm) {
  if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) return core::Fail(SystemError("chmod", path, errno));
  return {};
}

// An existing target is replaced in one step. Both paths must be on the same file system, and an
// error names the target.
core::Status RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return core::Fail(SystemError("rename", to, errno));
  return {};
}

// Syncing a file doesn't cover its directory entry, so a new or renamed file needs its folder
// synced as well to survive a crash.
core::Status SyncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(SystemError("open", folder, errno));
  const int rc = ::fsync(fd);
  // Saved first, because close may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return core::Fail(SystemError("sync", folder, err));
  return {};
}

// Follows links, so a dangling link gives false, as does a path that can't be examined.
bool PathExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// True when fd still names the file at path (a releasing holder may have deleted it).
bool SameFile(int fd, const std::filesystem::path& path) {
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool TryLockByte(int fd, int& err) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // This kind of lock belongs to the open file, not the process, so two holders in one process
  // also exclude each other, and closing another descriptor of the same file doesn't drop it.
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
  err = errno;
  return false;
}

}  // namespace

// Without a deadline this waits as long as it takes. With one that has already passed, the lock is
// still tried once before the call fails.
core::Result<FileLock> FileLock::Acquire(const std::filesystem::path& path,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono_literals;
  auto pause = 1ms;
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return core::Fail(SystemError("open", path, errno));
    for (;;) {
      int err = 0;
      if (TryLockByte(fd, err)) {
        if (SameFile(fd, path)) return FileLock(static_cast<FileHandle>(fd), path);
        break;  // locked a file its holder deleted on release: open the new one
      }
      if (err != EAGAIN && err != EACCES && err != EINTR) {
        ::close(fd);
        return core::Fail(SystemError("lock", path, err));
      }
      // fcntl locks have no timed wait; poll with a short, growing pause.
      auto now = std::chrono::steady_clock::now();
      if (deadline && now >= *deadline) {
        ::close(fd);
        return core::Fail(core::kFileLockLocked);
      }
      std::chrono::steady_clock::duration wait = pause;
      if (deadline) wait = std::min<std::chrono::steady_clock::duration>(pause, *deadline - now);
      std::this_thread::sleep_for(wait);
      // The pauses run 1, 2, 4, 8, 16 and then 20 ms, which keeps a short wait quick and a long
      // one cheap.
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    ::close(fd);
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
  // The file is removed while the lock is still held, and only if the path still names it;
  // otherwise this could delete a lock file that now belongs to someone else.
  if (SameFile(Fd(handle_), path_) && ::unlink(path_.c_str()) != 0 && removeError != nullptr) {
    *removeError = SystemError("remove", path_, errno);
  }
  int fd = Fd(handle_);
  handle_ = kNoFileHandle;
  if (::close(fd) != 0) return core::Fail(SystemError("close", path_, errno));
  return {};
}

}  // namespace platform
