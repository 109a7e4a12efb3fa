#pragma once
// Another program started by a test (a lock holder, the test program itself in a helper role),
// with a hard limit on how long the test waits for it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/command_line.hpp"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fakes {

class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args) {
#ifdef _WIN32
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring line = platform::win::CommandLine(argv);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
    }
#else
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
#endif
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (Running()) (void)Wait(std::chrono::milliseconds(0));
  }

#ifdef _WIN32
  unsigned long Pid() const { return process_ != nullptr ? GetProcessId(process_) : 0; }
#endif

  bool Started() const {
#ifdef _WIN32
    return process_ != nullptr;
#else
    return pid_ > 0;
#endif
  }

  // The exit code once the program ends within limit; nullopt when it did not (it is then
  // killed) or never started.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    // A second call ends here with the stored result, so a pid or handle already given up is not
    // waited on again.
    if (!Running()) return exitCode_;
#ifdef _WIN32
    DWORD code = 0;
    if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process_, &code)) {
      exitCode_ = static_cast<int>(code);
    } else {
      TerminateProcess(process_, 99);
      WaitForSingleObject(process_, INFINITE);
    }
    CloseHandle(process_);
    process_ = nullptr;
#else
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // A child ended by a signal has no exit code, and exitCode_ stays empty.
        if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
        break;
      }
      // Checked after waitpid, so even a limit of 0 collects a child that has already ended.
      if (std::chrono::steady_clock::now() >= end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = 0;
#endif
    return exitCode_;
  }

 private:
  bool Running() const { return Started(); }
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = 0;
#endif
  std::optional<int> exitCode_;
};

}  // namespace fakes
