#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.hpp"

namespace platform {

std::filesystem::path PipeDir() {
  // An empty variable counts as unset.
  const char* v = std::getenv("ORBIX_PIPE_DIR");
  return v != nullptr && *v != '\0' ? std::filesystem::path(v) : std::filesystem::path("/run");
}

std::filesystem::path PipePath(std::string_view name) { return PipeDir() / std::string(name); }

std::string AgentAccount() { return "0"; }

core::Result<std::string> CurrentAccount() { return std::to_string(::geteuid()); }

namespace {

core::Result<sockaddr_un> Address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The path must leave room for a terminating zero, which the zeroed struct supplies: with the
  // 108-byte sun_path of Linux, 107 bytes is the longest path accepted.
  if (s.empty() || s.size() >= sizeof(addr.sun_path)) return core::Fail(SystemError("socket", path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, s.data(), s.size());
  return addr;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class Connection final : public LocalConnection {
 public:
  Connection(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~Connection() override { (void)Close(); }

  core::Result<std::size_t> Read(std::span<char> buf) override {
    // poll would wait forever on a closed descriptor, where read fails.
    if (fd_ < 0) return core::Fail(SystemError("read", path_, EBADF));
    for (;;) {
      // Wait in poll, not in read: a thread asleep in a socket read is also woken each time the
      // peer takes in what we wrote (the kernel's room-to-write wake-up), a poll for input only
      // when there is input.
      if (auto st = await(POLLIN); !st) return core::Fail(st.error());
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      // A peer that hung up with our data unread resets the socket; it still just left.
      if (errno == ECONNRESET) return std::size_t{0};
      return core::Fail(SystemError("read", path_, errno));
    }
  }

  core::Status Write(std::span<const std::string_view> parts) override {
    constexpr std::size_t kInline = 8;
    iovec inlineVec[kInline];
    std::vector<iovec> heapVec;
    iovec* vec = inlineVec;
    if (parts.size() > kInline) {
      heapVec.resize(parts.size());
      vec = heapVec.data();
    }
    std::size_t count = 0;
    for (std::string_view p : parts) {
      if (p.empty()) continue;
      vec[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    iovec* cur = vec;
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = cur;
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (deadline_ ? MSG_DONTWAIT : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (deadline_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (auto st = await(POLLOUT); !st) return core::Fail(st.error());
          continue;
        }
        return core::Fail(SystemError("write", path_, errno));
      }
      auto left = static_cast<std::size_t>(n);
      while (count > 0 && left >= cur->iov_len) {
        left -= cur->iov_len;
        ++cur;
        --count;
      }
      if (count > 0) {
        cur->iov_base = static_cast<char*>(cur->iov_base) + left;
        cur->iov_len -= left;
      }
    }
    return {};
  }

  // Half-close: the peer reads to the end of the data while this side can still read its answer.
  core::Status CloseWrite() override {
    if (::shutdown(fd_, SHUT_WR) != 0) return core::Fail(SystemError("shutdown", path_, errno));
    return {};
  }

  void Shutdown() override {
    // Wakes a blocked read but keeps the descriptor open, so its number cannot be reused while
    // that read still holds it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  core::Status Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Forgotten before closing, because Linux frees the descriptor even when close reports an
    // error; a second try could hit a number already reused.
    fd_ = -1;
    if (::close(fd) != 0) return core::Fail(SystemError("close", path_, errno));
    return {};
  }

  core::Status CheckPeerAccount(std::string_view account) override {
    uid_t want = 0;
    const char* end = account.data() + account.size();
    if (auto [p, ec] = std::from_chars(account.data(), end, want); ec != std::errc() || p != end || account.empty()) {
      return core::Fail(core::Errorf("{}: '{}' is not a user id", path_.string(), account));
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
      return core::Fail(SystemError("peer credentials of", path_, errno));
    }
    if (peer.uid != want) {
      return core::Fail(core::Errorf("{}: served by a process of user {} (pid {}), not of user {}", path_.string(),
                                     peer.uid, peer.pid, want));
    }
    // The name too: a socket file others could replace is no proof of the next connection.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return core::Fail(SystemError("stat", path_, errno));
    if (!S_ISSOCK(st.st_mode)) return core::Fail(core::Errorf("{}: not a socket", path_.string()));
    if (st.st_uid != want) {
      return core::Fail(core::Errorf("{}: the socket file belongs to user {}, not to user {}", path_.string(),
                                     st.st_uid, want));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return core::Fail(core::Errorf("{}: the socket file is writable by others (mode {:o})", path_.string(),
                                     st.st_mode & 07777));
    }
    return {};
  }

  void SetDeadline(std::chrono::steady_clock::time_point deadline) override { deadline_ = deadline; }

 private:
  // Waits until the socket is ready for events, or fails at the deadline.
  core::Status await(short events) {
    for (;;) {
      int wait = -1;
      if (deadline_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return core::Fail(core::Wrapf(kConnectionTimedOut, "{}: {}", path_.string(), kConnectionTimedOut));
        wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
      }
      pollfd p{fd_, events, 0};
      const int n = ::poll(&p, 1, wait);
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return core::Fail(SystemError("poll", path_, errno));
    }
  }

  int fd_;
  std::filesystem::path path_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Serialises the check-and-replace of the socket file between processes starting together,
// and the removal of both files at stop. A server that stops removes the lock file while it
// holds the lock, so a taker that waited on the removed file finds it gone and takes a fresh one.
class CreationLock {
 public:
  static core::Result<CreationLock> Take(const std::filesystem::path& socketPath) {
    std::filesystem::path p = socketPath;
    p += ".lock";
    for (;;) {
      // Never through a symbolic link: the pipe folder may be writable by others.
      int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return core::Fail(SystemError("open", p, errno));
      while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return core::Fail(SystemError("lock", p, err));
      }
      struct stat held {}, named {};
      if (::fstat(fd, &held) != 0) {
        int err = errno;
        ::close(fd);
        return core::Fail(SystemError("stat", p, err));
      }
      // The lock counts only if the path still leads to the locked inode. If the file was removed
      // or replaced during the wait, another process may hold a lock on the new one, so this one
      // is dropped and the loop starts again.
      if (::lstat(p.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        return CreationLock(fd, std::move(p));
      }
      ::close(fd);
    }
  }
  // The source is left at -1, so one object alone closes the descriptor and thereby releases the
  // lock.
  CreationLock(CreationLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  CreationLock(const CreationLock&) = delete;
  CreationLock& operator=(const CreationLock&) = delete;
  CreationLock& operator=(CreationLock&&) = delete;
  ~CreationLock() { CloseFd(fd_); }

  // Removes the lock file while holding it.
  void Remove() { ::unlink(path_.c_str()); }

 private:
  CreationLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// Accept may run in several threads while another calls Close. The mutex guards closed_ and
// accepting_, but is not held during the wait; the accepting_ count is what keeps the descriptors
// open for the loops that use them.
class Listener final : public LocalListener {
 public:
  Listener(int fd, int wake, std::filesystem::path path, dev_t dev, ino_t ino)
      : fd_(fd), wake_(wake), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~Listener() override {
    (void)Close();
    std::lock_guard lock(m_);
    CloseFd(fd_);
    CloseFd(wake_);
  }

  core::Result<std::unique_ptr<LocalConnection>> Accept() override {
    {
      std::lock_guard lock(m_);
      if (closed_) return core::Fail(kListenerClosed);
      // Counted before the mutex is released, so a Close from here on leaves the descriptors to
      // this call.
      ++accepting_;
    }
    auto result = acceptLoop();
    std::lock_guard lock(m_);
    --accepting_;
    if (closed_) {
      // The last Accept to leave after a Close frees the descriptors that Close had to leave open.
      if (accepting_ == 0) releaseLocked();
      // A client accepted just as the listener closed is dropped here; destroying result closes
      // its connection.
      if (result) return core::Fail(kListenerClosed);
    }
    return result;
  }

  core::Status Close() override {
    std::lock_guard lock(m_);
    if (closed_) return {};
    closed_ = true;
    // Nobody reads the eventfd, so it stays readable and this one write wakes all waiting Accept
    // calls, including any that have yet to reach poll.
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Remove the name only while it is still ours, never a successor's socket, and the lock
    // file beside it; under the lock, so no server that is starting checks the name meanwhile.
    auto creation = CreationLock::Take(path_);
    struct stat st {};
    // Device and inode together identify the file; a successor's socket under the same name has a
    // different inode.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    if (creation) creation->Remove();
    if (accepting_ == 0) return releaseLocked();
    return {};
  }

  const std::filesystem::path& Path() const override { return path_; }

 private:
  core::Result<std::unique_ptr<LocalConnection>> acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return core::Fail(SystemError("poll", path_, errno));
      }
      // Checked before the socket, so a close wins over a client that is already waiting.
      if (fds[1].revents != 0) return core::Fail(kListenerClosed);
      if (fds[0].revents == 0) continue;
      // The listening socket is non-blocking: if another thread took the client after poll, this
      // fails with EAGAIN and the loop polls again. The accepted socket itself is blocking.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return std::unique_ptr<LocalConnection>(std::make_unique<Connection>(c, path_));
      // A client that gave up before being accepted is no fault of the listener.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
      // Resource shortages get their own error kind, so a caller can tell them from other accept
      // failures.
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
        const auto err = SystemError("accept", path_, errno);
        return core::Fail(core::Wrapf(kAcceptOutOfResources, "{}", err));
      }
      return core::Fail(SystemError("accept", path_, errno));
    }
  }

  // Call with m_ held and no Accept running; a repeated call finds -1 and does nothing.
  core::Status releaseLocked() {
    core::Status st;
    if (fd_ >= 0 && ::close(fd_) != 0) st = core::Fail(SystemError("close", path_, errno));
    fd_ = -1;
    CloseFd(wake_);
    return st;
  }

  std::mutex m_;
  int fd_;
  int wake_;
  std::filesystem::path path_;
  // Identity of the socket file as created, compared in Close before the name is removed.
  dev_t dev_;
  ino_t ino_;
  bool closed_ = false;
  int accepting_ = 0;
};

// Ok when nothing live is at path (nothing there, or a socket nobody listens on).
core::Status CheckFree(const std::filesystem::path& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::Fail(SystemError("stat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode))
    return core::Fail(core::Errorf("listen {}: file exists and is not a socket", path.string()));
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return core::Fail(SystemError("socket", path, errno));
  int rc;
  do {
    rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // Saved before the probe is closed, since close may change errno.
  int err = rc == 0 ? 0 : errno;
  // A connect retried after an interruption may find itself already connected, which also proves a
  // live server.
  if (err == EISCONN) rc = 0;
  ::close(probe);
  if (rc == 0) return core::Fail(SystemError("listen", path, EADDRINUSE));
  if (err == ECONNREFUSED) return {};  // stale: its server is gone
  // Anything else, such as a denied permission, leaves it unclear whether a server lives, so the
  // file is not replaced.
  return core::Fail(SystemError("connect", path, err));
}

}  // namespace

core::Result<std::unique_ptr<LocalListener>> ListenLocal(const std::filesystem::path& path) {
  auto addr = Address(path);
  if (!addr) return core::Fail(addr.error());
  // Held until this function returns, covering the check, the rename and the reading of the file's
  // identity.
  auto lock = CreationLock::Take(path);
  if (!lock) return core::Fail(lock.error());
  if (auto st = CheckFree(path, *addr); !st) return core::Fail(st.error());

  // Bind inside a private folder, set the mode, then move the socket into place, so that it
  // is never reachable with looser permissions and a stale file is replaced in one step.
  std::string tmpl = (path.parent_path() / ".lsXXXXXX").native();
  // Fills in the X characters of tmpl in place.
  if (::mkdtemp(tmpl.data()) == nullptr) return core::Fail(SystemError("mkdtemp", tmpl, errno));
  const std::filesystem::path tmpDir = tmpl;
  const std::filesystem::path tmpSock = tmpDir / "s";
  auto cleanupTmp = [&] {
    ::unlink(tmpSock.c_str());
    ::rmdir(tmpDir.c_str());
  };
  // The temporary path can be longer than the final one: for /run/a it has 16 characters against
  // 6. A path that passed the first length check can therefore still fail here.
  auto tmpAddr = Address(tmpSock);
  if (!tmpAddr) {
    cleanupTmp();
    return core::Fail(tmpAddr.error());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int err = errno;
    cleanupTmp();
    return core::Fail(SystemError("socket", path, err));
  }
  auto fail = [&](std::string_view op, const std::filesystem::path& p) {
    // Taken first, because the cleanup calls can overwrite errno.
    int err = errno;
    ::close(fd);
    cleanupTmp();
    return core::Fail(SystemError(op, p, err));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*tmpAddr), sizeof *tmpAddr) != 0) return fail("bind", path);
  if (::chmod(tmpSock.c_str(), 0600) != 0) return fail("chmod", path);
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen", path);
  // Renaming keeps the inode and its bound socket, so clients using the final name reach this
  // listener.
  if (::rename(tmpSock.c_str(), path.c_str()) != 0) return fail("rename", path);
  ::rmdir(tmpDir.c_str());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    ::close(fd);
    return core::Fail(SystemError("stat", path, err));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return core::Fail(SystemError("eventfd", path, err));
  }
  // The Listener now owns both descriptors and the duty to remove the socket file.
  return std::unique_ptr<LocalListener>(std::make_unique<Listener>(fd, wake, path, st.st_dev, st.st_ino));
}

core::Result<std::unique_ptr<LocalConnection>> DialLocal(const std::filesystem::path& path) {
  auto addr = Address(path);
  if (!addr) return core::Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(SystemError("socket", path, errno));
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == EINTR) continue;
    // Trying again would only repeat this error, so it counts as success.
    if (errno == EISCONN) break;  // an interrupted connect went on and finished
    int err = errno;
    ::close(fd);
    return core::Fail(SystemError("dial", path, err));
  }
  return std::unique_ptr<LocalConnection>(std::make_unique<Connection>(fd, path));
}

}  // namespace platform
