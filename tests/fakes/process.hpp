/*
 * Starts a child in the constructor, then lets the owner wait for it, signal it or kill it. A pid_
 * above zero means a child not yet reaped; Wait and Kill both clear it after reaping, so no later
 * signal can reach a reused pid. Wait polls through WaitFor and keeps the result in status_, so
 * asking again gives the same answer at once. The destructor kills whatever still runs.
 */
#pragma once
// Child processes for process-level tests and benchmarks, without a test framework.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/wait.hpp"

namespace fakes {

// A child process: environment given whole, stdout and stderr to one file, optional stdin text.
class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> env, const std::filesystem::path& out,
          const std::optional<std::string>& input = std::nullopt) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input) {
      if (pipe(in) != 0) return;
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      // Without this the child would hold the write end of its own input and never see its end.
      posix_spawn_file_actions_addclose(&fa, in[1]);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Actions run in order, so descriptor 1 must already be the file here.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    if (input) {
      close(in[0]);
      if (pid_ > 0) (void)!write(in[1], input->data(), input->size());
      close(in[1]);
    }
  }
  ~Process() { Kill(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit status (128 + signal when killed by one), or -1 when it is still running after limit.
  int Wait(std::chrono::milliseconds limit) {
    int status = 0;
    const bool done = WaitFor(
        [&] {
          if (pid_ <= 0) return true;
          // WNOHANG gives 0 while the child runs, which keeps the poll going.
          if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = 0;
          // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit);
    return done ? status_ : -1;
  }
  int Terminate(std::chrono::milliseconds limit) {
    if (pid_ > 0) kill(pid_, SIGTERM);
    return Wait(limit);
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  bool Started() const { return pid_ > 0 || status_ != -1; }
  // A zero limit still polls once, so this call can reap the child.
  bool Running() { return Wait(std::chrono::milliseconds(0)) == -1; }
  int Pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int status_ = -1;
};

}  // namespace fakes
