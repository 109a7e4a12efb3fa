#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace platform {
namespace {

core::Error StartError(std::string_view program, int code) {
  return core::Errorf("start {}: {}", program, std::strerror(code));
}

// PATH search done before forking: the child of a threaded process should only make
// async-signal-safe calls.
core::Result<std::string> ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return core::Fail(core::Errorf("start {}: executable file not found in $PATH", name));
}

[[noreturn]] void ReportAndExit(int fd, int code) {
  ssize_t n = ::write(fd, &code, sizeof code);
  (void)n;
  ::_exit(127);
}

}  // namespace

core::Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return core::Fail("start: empty command");
  auto program = ResolveProgram(argv[0]);
  if (!program) return core::Fail(program.error());

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec closes it.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(StartError(argv[0], errno));
  int readFd = fds[0];
  int writeFd = fds[1];
  if (writeFd < 3) {  // keep it clear of the standard descriptors the child replaces
    int moved = ::fcntl(writeFd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(writeFd);
    if (moved < 0) {
      ::close(readFd);
      return core::Fail(StartError(argv[0], err));
    }
    writeFd = moved;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(readFd);
    ::close(writeFd);
    return core::Fail(StartError(argv[0], err));
  }
  if (pid == 0) {
    // First child: a new session, then fork again so the program is not our child and
    // never becomes a zombie of the agent.
    if (::setsid() < 0) ReportAndExit(writeFd, errno);
    pid_t grandchild = ::fork();
    if (grandchild < 0) ReportAndExit(writeFd, errno);
    if (grandchild > 0) ::_exit(0);

    // The agent blocks its stop signals in every thread; the program must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);

    int nul = ::open("/dev/null", O_RDWR);
    if (nul < 0) ReportAndExit(writeFd, errno);
    for (int target = 0; target < 3; ++target) {
      if (nul != target && ::dup2(nul, target) < 0) ReportAndExit(writeFd, errno);
    }
    if (nul > 2) ::close(nul);
    // Lock files, sockets and pipes of the agent stay with the agent.
    if (writeFd > 3) ::close_range(3, static_cast<unsigned>(writeFd) - 1, 0);
    ::close_range(static_cast<unsigned>(writeFd) + 1, ~0U, 0);

    ::execv(program->c_str(), args.data());
    ReportAndExit(writeFd, errno);
  }

  ::close(writeFd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int code = 0;
  ssize_t n;
  do {
    n = ::read(readFd, &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(readFd);
  if (n == static_cast<ssize_t>(sizeof code)) return core::Fail(StartError(argv[0], code));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return core::Fail(core::Errorf("start {}: child failed", argv[0]));
  return {};
}

std::vector<std::string> SystemInstallerCommand() {
  const std::vector<std::string> apt{"apt-get", "install", "-y"};
  // Under systemd apt-get runs in a transient unit of its own: outside the agent's sandbox
  // (where /usr is read-only) and outside its control group, so the restart of the agent that
  // the package's scripts make does not end the installation.
  if (::access("/run/systemd/system", F_OK) != 0) return apt;
  std::vector<std::string> command{"systemd-run", "--quiet", "--collect", "--unit=orbix-agent-upgrade",
                                   "--setenv=DEBIAN_FRONTEND=noninteractive"};
  command.insert(command.end(), apt.begin(), apt.end());
  return command;
}

}  // namespace platform
