#pragma once
// What the end-to-end tests under Wine share: a Linux folder as Windows sees it, the step lines
// they print, and the environment of a Wine program.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace e2e::wine {

// The same folder as Windows sees it through Wine's drive Z:, which maps the Linux root.
inline std::string WinPath(const std::filesystem::path& p) {
  std::string s = "Z:" + std::filesystem::absolute(p).lexically_normal().string();
  for (auto& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

// One line per step, at once, so that a run cut off by its time limit still shows how far it got.
inline void Step(const char* tag, const std::string& text) {
  std::printf("[%s] %s\n", tag, text.c_str());
  std::fflush(stdout);
}

// base (a sandbox's environment) without what would steer the Windows programs, and the Wine
// prefix: console programs only (no window system), no .NET or browser engine to install.
inline std::vector<std::string> Environment(const std::vector<std::string>& base, const std::filesystem::path& prefix) {
  std::vector<std::string> env;
  for (const auto& kv : base) {
    if (kv.rfind("SSL_CERT_FILE=", 0) != 0 && kv.rfind("PROGRAMDATA=", 0) != 0 && kv.rfind("ORBIX_", 0) != 0 &&
        kv.rfind("WINE", 0) != 0 && kv.rfind("DISPLAY=", 0) != 0 && kv.rfind("WAYLAND_DISPLAY=", 0) != 0) {
      env.push_back(kv);
    }
  }
  env.push_back("WINEPREFIX=" + prefix.string());
  env.push_back("WINEDEBUG=-all");
  env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
  return env;
}

// wine running program (a Windows path, a file of the build, or one of Wine's own: msiexec, reg,
// net, sc) with args.
inline std::vector<std::string> Command(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/wine", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The command run to its end within limit, its output kept in out.
inline RunResult Run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::filesystem::path& out, const std::optional<std::string>& input,
                     std::chrono::milliseconds limit) {
  fakes::Process p(Command(program, args), env, out, input);
  RunResult r;
  r.rc = p.Wait(limit);
  r.out = fakes::ReadText(out);
  return r;
}

// Under Wine the agent does not run as LocalSystem, so the sign-in client refuses its pipe and
// names the account it found; a test then tells its clients to expect that account
// (ORBIX_PIPE_SERVER_ACCOUNT). The account of such a refusal, "" for any other answer.
inline std::string RefusedServerAccount(const RunResult& r) {
  static const std::regex account("not served by the agent: .* running as (S-[0-9-]+), not as S-1-5-18");
  std::smatch who;
  if (r.rc != 2 || !std::regex_search(r.out, who, account)) return "";
  return who[1];
}

}  // namespace e2e::wine
