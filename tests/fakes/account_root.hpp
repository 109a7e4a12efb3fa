#pragma once
// A folder that holds account files the way a Debian machine does (system accounts below the
// login id range, the groups sudo and users), filled with the shadow tools' own useradd
// --prefix. Needs root and a useradd that knows --prefix; HaveShadowPrefix() says whether.
//
//   fakes::AccountRoot root(dir.path());
//   root.UserAdd({"-u", "1000", "-c", "Alice Archer", "alice"});
//   auto accounts = platform::NewSystemAccounts({root.Path(), std::chrono::seconds(60)});
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "platform/accounts.hpp"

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

}  // namespace fakes
