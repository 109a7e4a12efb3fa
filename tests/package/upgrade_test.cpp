// The agent upgrades itself to a package the development cloud offers: it downloads it, checks
// its MD5 digest against the offer, and its installer command runs the real dpkg on it, here
// into a root with a package database of its own where the older package is installed.
#include <gtest/gtest.h>

#include <string>

#include "e2e/sandbox.hpp"
#include "package/dpkg_root.hpp"
#include "utils/version.hpp"

namespace {

using pkgtest::DpkgRoot;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PackageUpgrade, TheAgentInstallsTheOfferedPackageOnlyWhenItsDigestMatches) {
  const fs::path deb = pkgtest::ThePackage();
  ASSERT_FALSE(deb.empty());
  e2e::Sandbox box;
  DpkgRoot root(box.Root() / "dpkg-root");
  root.Enrol();
  auto r = root.Do({"--install", deb.string()});
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(root.Installed(), std::string(utils::kAgentVersion) + " ii");
  ASSERT_TRUE(fs::is_symlink(root.EnableLink()));

  // The same programs as a newer build.
  const std::string newer = "1.0.0-00204";
  const fs::path offered = pkgtest::Rebuild(deb, newer, box.Root());
  fs::create_directories(box.Cloud() / "packages");
  fs::rename(offered, box.Cloud() / "packages" / offered.filename());

  box.StartApproved({{"u-1", "dave", "Dave-pass-1", "Dave Davies"}});
  // What a machine's installer command would be, pointed at the root: the package path last.
  std::string command = "[";
  for (const auto& a : root.Dpkg()) command += "\"" + a + "\",";
  command += "\"--install\"]";
  fakes::WriteText(box.D() / "installer_command", command);

  const std::string log = (root.Root() / "dpkg.log").string();
  struct Case {
    const char* name;
    const char* checksum;  // empty: the package's own digest, as the cloud computes it
    std::string installed;
  };
  for (const Case& c : {Case{"a digest that does not match", "0123456789abcdef0123456789abcdef",
                             std::string(utils::kAgentVersion) + " ii"},
                        Case{"the package's own digest", "", newer + " ii"}}) {
    SCOPED_TRACE(c.name);
    const auto mark = box.Mark();
    std::vector<std::string> args{"upgrade", "--build-number", "00204", "--package", offered.filename().string()};
    if (*c.checksum != '\0') args.insert(args.end(), {"--checksum", c.checksum});
    auto pushed = box.Admin(args);
    ASSERT_EQ(pushed.rc, 0) << pushed.out;
    if (*c.checksum != '\0') {
      ASSERT_TRUE(e2e::WaitFor([&] { return e2e::Contains(box.AgentLogSince(mark), "file checksum not match"); }))
          << box.AgentLogSince(mark);
      EXPECT_FALSE(e2e::Contains(box.AgentLogSince(mark), "RunInstaller '")) << box.AgentLogSince(mark);
    } else {
      ASSERT_TRUE(e2e::WaitFor([&] { return root.Installed() == c.installed; }, 180s))
          << root.Installed() << "\n" << fakes::ReadText(log) << box.AgentLogSince(mark);
      EXPECT_TRUE(e2e::Contains(box.AgentLogSince(mark), "RunInstaller '")) << box.AgentLogSince(mark);
    }
    EXPECT_EQ(root.Installed(), c.installed);
  }

  // Every installed file is the new package's (dpkg checks them against its digests), the
  // device stays enrolled and the unit enabled.
  auto verify = pkgtest::Exec({"dpkg", "--root=" + root.Root().string(), "--verify", "orbix-agent"}, box.Root());
  EXPECT_EQ(verify.rc, 0) << verify.out;
  EXPECT_EQ(verify.out, "");
  EXPECT_EQ(fakes::ReadText(root.DataFolder() / "device_status"), "newly_installed");
  EXPECT_TRUE(fs::is_symlink(root.EnableLink()));
  EXPECT_TRUE(e2e::Contains(fakes::ReadText(log), "upgrade orbix-agent:")) << fakes::ReadText(log);
}

}  // namespace
