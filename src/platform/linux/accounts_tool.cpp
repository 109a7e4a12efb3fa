// Runs the account tools: posix_spawn with an argument vector (no shell), a fixed
// environment, output captured, and a hard time limit after which the tool's process group
// is killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/format.hpp"
#include "platform/linux/accounts_linux.hpp"

namespace platform {

namespace {

// Limit on the kept output. It is tested before a chunk of up to 4096 bytes is added, so the text
// can end at most 4095 bytes above 65536.
constexpr std::size_t kMaxOutput = 64 * 1024;

std::atomic<std::uint64_t> toolRuns{0};

core::Error sysError(std::string_view what, int code) { return core::Errorf("{}: {}", what, std::strerror(code)); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Milliseconds left in the form poll takes: 0 once the deadline has passed or is less than a
// millisecond away, and at most 1 << 30 so that the value fits an int.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits for the child until the deadline; true when it was reaped into *status.
bool reap(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
  // This descriptor turns readable when the child ends, so poll can sleep for all the time left.
  // It is -1 where the call fails, and the loop then looks again every 10 ms.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    // The child is checked before the clock, so one that has already ended is reaped even when no
    // time is left.
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // nothing left to wait for
    const int left = remainingMs(deadline);
    if (left == 0) return false;
    if (pidfd.get() >= 0) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      // Kernels without process descriptors: look again shortly.
      pollfd none{};
      ::poll(&none, 0, std::min(left, 10));
    }
  }
}

// RunTool makes the child the leader of its own process group, so the negative pid also reaches
// helpers that stayed in that group. The final wait has no time limit and keeps the child from
// staying a zombie.
void killAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::uint64_t ToolRunsStarted() { return toolRuns.load(std::memory_order_relaxed); }

core::Result<ToolRun> RunTool(const std::filesystem::path& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int fds[2];
  // Close-on-exec keeps both ends out of other programs this process starts meanwhile; a stray
  // copy of the write end would delay the end of the output. The copies made for streams 1 and 2
  // do stay open in the tool.
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(sysError("pipe", errno));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // A child inherits blocked and ignored signals, so both are put back to their defaults for the
  // tool.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  const std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char envPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char envLang[] = "LC_ALL=C";
  char* envp[] = {envPath, envLang, nullptr};

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::Fail(sysError(fmt::format("start {}", path), rc));
  toolRuns.fetch_add(1, std::memory_order_relaxed);
  // The parent must drop its own write end, or the read below would never see the end of the
  // output.
  writeEnd.reset();

  ToolRun run;
  char buf[4096];
  for (;;) {
    const int left = remainingMs(deadline);
    if (left == 0) {
      killAndReap(pid);
      return core::Fail(core::Errorf("{} did not finish within {}", path, core::Dur(limit)));
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    // A timeout only goes round again; the check at the top of the loop then finds no time left
    // and kills the tool.
    if (ready <= 0) continue;
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the limit is still read but dropped, because a tool facing a full pipe would
    // block until the deadline.
    if (run.output.size() < kMaxOutput) run.output.append(buf, static_cast<std::size_t>(n));
  }

  int status = 0;
  // A tool can close its output and keep running, so the wait for its exit counts against the same
  // deadline.
  if (!reap(pid, deadline, &status)) {
    killAndReap(pid);
    return core::Fail(core::Errorf("{} did not finish within {}", path, core::Dur(limit)));
  }
  if (WIFSIGNALED(status)) return core::Fail(core::Errorf("{} ended by signal {}", path, WTERMSIG(status)));
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace platform
