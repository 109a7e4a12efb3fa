#pragma once
// The built package, and a root folder with a package database of its own in which the real
// dpkg installs, upgrades, removes and purges it (maintainer scripts run outside a chroot with
// DPKG_ROOT set, as they do for any installation into another root).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/process.hpp"
#include "fakes/temp_dir.hpp"

extern char** environ;

namespace pkgtest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct RunResult {
  int rc = -1;
  std::string out;
};

// Runs a program (looked up in PATH) with this process's environment, standard output and
// error captured.
inline RunResult Exec(std::vector<std::string> argv, const fs::path& scratch, std::chrono::milliseconds limit = 120s) {
  static int runs = 0;
  const fs::path out = scratch / ("run-" + std::to_string(++runs) + ".out");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  if (argv[0].find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
      const std::size_t end = std::min(dirs.find(':', at), dirs.size());
      const fs::path candidate = fs::path(dirs.substr(at, end - at)) / argv[0];
      if (::access(candidate.c_str(), X_OK) == 0) {
        argv[0] = candidate.string();
        break;
      }
      at = end + 1;
    }
  }
  fakes::Process p(argv, env, out);
  RunResult r;
  r.rc = p.Wait(limit);
  r.out = fakes::ReadText(out);
  return r;
}

// The one package in PACKAGE_DIR, made by the package.Build fixture.
inline fs::path ThePackage() {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(PACKAGE_DIR)) {
    if (e.path().extension() == ".deb") found.push_back(e.path());
  }
  EXPECT_EQ(found.size(), 1u) << "packages in " << PACKAGE_DIR;
  return found.empty() ? fs::path() : found.front();
}

// A package field read with dpkg-deb.
inline std::string Field(const fs::path& deb, const std::string& name, const fs::path& scratch) {
  auto r = Exec({"dpkg-deb", "--field", deb.string(), name}, scratch);
  EXPECT_EQ(r.rc, 0) << r.out;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// The same package under another version: unpacked and built again with dpkg-deb.
inline fs::path Rebuild(const fs::path& deb, const std::string& version, const fs::path& dir) {
  const fs::path tree = dir / ("tree-" + version);
  auto r = Exec({"dpkg-deb", "--raw-extract", deb.string(), tree.string()}, dir);
  EXPECT_EQ(r.rc, 0) << r.out;
  const fs::path control = tree / "DEBIAN/control";
  std::string text = fakes::ReadText(control);
  const auto at = text.find("\nVersion: ");
  const auto end = text.find('\n', at + 1);
  text.replace(at + 1, end - at - 1, "Version: " + version);
  fakes::WriteText(control, text);
  const fs::path out = dir / ("orbix-agent_" + version + ".deb");
  r = Exec({"dpkg-deb", "--root-owner-group", "-Znone", "--build", tree.string(), out.string()}, dir);
  EXPECT_EQ(r.rc, 0) << r.out;
  fs::remove_all(tree);
  return out;
}

class DpkgRoot {
 public:
  explicit DpkgRoot(fs::path root) : root_(std::move(root)) {
    fs::create_directories(Admin() / "info");
    fs::create_directories(Admin() / "updates");
    fakes::WriteText(Admin() / "status", "");
  }

  const fs::path& Root() const { return root_; }
  fs::path Admin() const { return root_ / "var/lib/dpkg"; }
  fs::path DataFolder() const { return root_ / "var/lib/Brennock/OrbixIdentityAgent"; }
  fs::path EnableLink() const { return root_ / "etc/systemd/system/multi-user.target.wants/orbix-agent.service"; }

  // dpkg on this root: not as root of the machine, scripts outside a chroot, and without the
  // libraries the package depends on (the root holds nothing else).
  std::vector<std::string> Dpkg() const {
    return {"dpkg", "--root=" + root_.string(), "--force-not-root", "--force-script-chrootless", "--force-depends",
            "--log=" + (root_ / "dpkg.log").string()};
  }
  RunResult Do(std::vector<std::string> args) const {
    auto argv = Dpkg();
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(argv, root_.parent_path());
  }
  // "VERSION STATUS" as the root's package database holds it ("ii" installed, "rc" removed with
  // its configuration kept); empty when the package is unknown there.
  std::string Installed() const {
    auto r = Exec({"dpkg-query", "--admindir=" + Admin().string(), "--show", "--showformat=${Version} ${db:Status-Abbrev}",
                  "orbix-agent"},
                 root_.parent_path());
    if (r.rc != 0) return "";
    while (!r.out.empty() && (r.out.back() == ' ' || r.out.back() == '\n')) r.out.pop_back();
    return r.out;
  }
  // The device enrolled in this root, as orbix-enroll leaves it.
  void Enrol() const {
    fakes::WriteText(DataFolder() / "device_status", "newly_installed");
    fakes::WriteText(DataFolder() / "tenant", "tenant-1");
    fs::create_directories(DataFolder() / "log");
  }

 private:
  fs::path root_;
};

}  // namespace pkgtest
