#pragma once
// A folder that holds account files the way a Debian machine does (system accounts below the
// login id range, the groups sudo and users), filled with the shadow tools' own useradd
// --prefix. Needs root and a useradd that knows --prefix; HaveShadowPrefix() says whether.
//
//   fakes::AccountRoot root(dir.path());
//   root.UserAdd({"-u", "1000", "-c", "Alice Archer", "alice"});
//   auto accounts = platform::NewSystemAccounts({root.Path(), std::chrono::seconds(60)});
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/process.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/linux/accounts_linux.hpp"

namespace fakes {

inline constexpr std::chrono::seconds kAccountToolLimit{60};

inline bool HaveShadowPrefix() {
  if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0) return false;
  auto help = platform::RunTool("/usr/sbin/useradd", {"--help"}, kAccountToolLimit);
  return help && help->output.find("--prefix") != std::string::npos;
}

// The machine's own account files, to show a test left them alone.
inline std::string MachineAccountFiles() {
  std::string all;
  for (const char* f : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"}) {
    all += f;
    all += '\n';
    all += ReadText(f);
  }
  return all;
}

class AccountRoot {
 public:
  // extraPasswd/extraGroup: lines added to the base files (accounts the test needs by uid).
  explicit AccountRoot(std::filesystem::path root, const std::string& extraPasswd = "",
                       const std::string& extraGroup = "")
      : root_(std::move(root)) {
    const auto etc = root_ / "etc";
    WriteText(etc / "passwd",
              "root:x:0:0:root:/root:/bin/bash\n"
              "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
              "sshd:x:105:65534::/run/sshd:/usr/sbin/nologin\n" +
                  extraPasswd);
    WriteText(etc / "group",
              "root:x:0:\ndaemon:x:1:\nstaff:x:50:\nsudo:x:27:daemon\nusers:x:100:\nnogroup:x:65534:\n" +
                  extraGroup);
    WriteText(etc / "shadow", "root:*:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\nsshd:!:19000::::::\n");
    WriteText(etc / "gshadow", "root:*::\ndaemon:*::\nstaff:*::\nsudo:*::daemon\nusers:*::\nnogroup:*::\n");
    WriteText(etc / "login.defs", "# ids of login accounts\nUID_MIN   1000\nUID_MAX\t60000\n");
    ::chmod((etc / "shadow").c_str(), 0600);
    ::chmod((etc / "gshadow").c_str(), 0600);
  }

  const std::filesystem::path& Path() const { return root_; }

  // useradd --prefix ROOT -M -N -g staff -s /bin/sh ARGS; "" on success, else the tool's words.
  std::string UserAdd(const std::vector<std::string>& args) const {
    std::vector<std::string> full{"--prefix", root_.string(), "-M", "-N", "-g", "staff", "-s", "/bin/sh"};
    full.insert(full.end(), args.begin(), args.end());
    auto run = platform::RunTool("/usr/sbin/useradd", full, kAccountToolLimit);
    if (!run) return run.error().Message();
    return run->exitCode == 0 ? "" : run->output;
  }

  std::string File(const char* name) const { return ReadText(root_ / "etc" / name); }

  // The lines of an account file that start with "name:".
  std::string Line(const char* file, const std::string& name) const {
    std::istringstream in(File(file));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + ":", 0) == 0) return line;
    }
    return "";
  }

  // Every line of every account file that mentions text anywhere.
  std::string LinesWith(const std::string& text) const {
    std::string out;
    for (const char* f : {"passwd", "shadow", "group", "gshadow"}) {
      std::istringstream in(File(f));
      for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) out += std::string(f) + ": " + line + "\n";
      }
    }
    return out;
  }

 private:
  std::filesystem::path root_;
};

// A real process running as uid with the given groups, in a session of its own, linked into
// the process table folder of an account root (ROOT/proc/PID -> /proc/PID) so the account
// layer sees it there and nowhere else. Killed and reaped at the end of the test.
class UserProcess {
 public:
  UserProcess(const std::filesystem::path& root, uid_t uid, gid_t gid, std::vector<gid_t> groups) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(127);
      char sleepPath[] = "/bin/sleep";
      char seconds[] = "120";
      char* argv[] = {sleepPath, seconds, nullptr};
      char* envp[] = {nullptr};
      ::execve(sleepPath, argv, envp);
      ::_exit(127);
    }
    if (pid_ > 0) {
      std::filesystem::create_directories(root / "proc");
      std::filesystem::create_directory_symlink("/proc/" + std::to_string(pid_), root / "proc" / std::to_string(pid_));
      // Until the child has taken the account's ids it is still root's process, which the
      // account layer would rightly not count as the account's.
      const std::string want = "Uid:\t" + std::to_string(uid) + "\t";
      WaitFor([&] {
        const std::string status = ReadText("/proc/" + std::to_string(pid_) + "/status");
        return status.empty() || status.find(want) != std::string::npos ||
               status.find("State:\tZ") != std::string::npos;
      });
    }
  }
  ~UserProcess() { Kill(); }
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Kill() {
    if (pid_ <= 0 || ended_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ended_ = true;
  }
  // Whether the process ended (by a signal from the code under test) within limit.
  bool Ended(std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (ended_ || ::waitpid(pid_, nullptr, WNOHANG) == pid_) return ended_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Writes the root's sign-in records: one live session per (process, account name).
inline void RecordSessions(const std::filesystem::path& root, const std::vector<std::pair<pid_t, std::string>>& sessions) {
  std::filesystem::create_directories(root / "var/run");
  std::ofstream out(root / "var/run/utmp", std::ios::binary);
  for (const auto& [pid, name] : sessions) {
    utmpx rec{};
    rec.ut_type = USER_PROCESS;
    rec.ut_pid = pid;
    std::memcpy(rec.ut_user, name.data(), std::min(name.size(), sizeof rec.ut_user - 1));
    std::memcpy(rec.ut_line, "pts/7", 5);
    out.write(reinterpret_cast<const char*>(&rec), sizeof rec);
  }
}

}  // namespace fakes
