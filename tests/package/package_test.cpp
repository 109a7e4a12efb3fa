// The package scripts/package.sh makes: its name, files, fields and maintainer scripts, lintian's
// verdict, and the scripts' work when the real dpkg installs, removes and purges it in a root of
// its own.
#include <gtest/gtest.h>

#include <string>

#include "package/dpkg_root.hpp"
#include "utils/version.hpp"

namespace {

using namespace pkgtest;

// A plain substring test. Callers add a neighbouring character where a longer name could match as
// well, as in "libc6 ".
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Package, IsNamedAfterTheAgentsVersionAndHoldsTheProgramsTheUnitAndTheDocumentation) {
  fakes::TempDir tmp;
  const fs::path deb = ThePackage();
  ASSERT_FALSE(deb.empty());
  std::string arch = Exec({"dpkg", "--print-architecture"}, tmp.path()).out;
  if (!arch.empty() && arch.back() == '\n') arch.pop_back();
  EXPECT_EQ(deb.filename(), "orbix-agent_" + std::string(utils::kAgentVersion) + "_" + arch + ".deb");
  EXPECT_EQ(Field(deb, "Version", tmp.path()), utils::kAgentVersion);
  EXPECT_EQ(Field(deb, "Package", tmp.path()), "orbix-agent");

  std::string multiarch = Exec({"dpkg-architecture", "-qDEB_HOST_MULTIARCH"}, tmp.path()).out;
  if (!multiarch.empty() && multiarch.back() == '\n') multiarch.pop_back();
  const std::string module = "./usr/lib/" + multiarch + "/security/pam_orbix.so";
  auto list = Exec({"dpkg-deb", "--contents", deb.string()}, tmp.path());
  ASSERT_EQ(list.rc, 0) << list.out;
  struct Entry {
    const char* path;
    const char* mode;
  };
  for (const Entry& e : {Entry{"./usr/bin/orbix-agent", "-rwxr-xr-x root/root"},
                         Entry{"./usr/bin/orbix-enroll", "-rwxr-xr-x root/root"},
                         Entry{"./usr/bin/orbix-credclient", "-rwxr-xr-x root/root"},
                         Entry{"./usr/bin/orbix-status", "-rwxr-xr-x root/root"},
                         Entry{"./usr/lib/systemd/system/orbix-agent.service", "-rw-r--r-- root/root"},
                         Entry{module.c_str(), "-rw-r--r-- root/root"},
                         Entry{"./usr/share/pam-configs/orbix", "-rw-r--r-- root/root"},
                         Entry{"./usr/share/doc/orbix-agent/README.md", "-rw-r--r-- root/root"},
                         Entry{"./usr/share/doc/orbix-agent/INSTALL.md", "-rw-r--r-- root/root"},
                         Entry{"./usr/share/doc/orbix-agent/copyright", "-rw-r--r-- root/root"},
                         Entry{"./usr/share/doc/orbix-agent/changelog.Debian.gz", "-rw-r--r-- root/root"}}) {
    bool found = false;
    std::size_t start = 0;
    while (start < list.out.size()) {
      const std::size_t end = list.out.find('\n', start);
      const std::string line = list.out.substr(start, end - start);
      if (line.size() > std::string(e.path).size() && line.ends_with(std::string(" ") + e.path)) {
        found = true;
        EXPECT_TRUE(line.starts_with(e.mode)) << line;
      }
      start = end == std::string::npos ? list.out.size() : end + 1;
    }
    EXPECT_TRUE(found) << e.path << " missing from\n" << list.out;
  }

  // The shared libraries the programs link, found by dpkg-shlibdeps, and the tools they run.
  const std::string depends = Field(deb, "Depends", tmp.path());
  for (const char* dep : {"libc6 ", "libsqlcipher0 ", "libssl3 ", "libcurl4 ", "libacl1 ", "libblkid1 ", "libpam0g ",
                          "passwd", "init-system-helpers", "libpam-runtime"}) {
    EXPECT_TRUE(Contains(depends, dep)) << dep << " not in " << depends;
  }

  auto info = Exec({"dpkg-deb", "--info", deb.string()}, tmp.path());
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_TRUE(Contains(info.out, std::string(script) + " ")) << info.out;
  }
}

// Checks both the exit status and the text. The newline put in front of the output lets an error
// on the very first line match "\nE: ", and lintian gets 240 seconds instead of the default 120.
TEST(Package, LintianReportsNoError) {
  fakes::TempDir tmp;
  const fs::path deb = ThePackage();
  ASSERT_FALSE(deb.empty());
  auto r = Exec({"lintian", "--fail-on", "error", deb.string()}, tmp.path(), 240s);
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_FALSE(Contains("\n" + r.out, "\nE: ")) << r.out;
}

// Installed on a device that is enrolled or not yet, removed, then purged.
TEST(Package, MaintainerScriptsEnableOnlyAnEnrolledDeviceAndKeepItsDataUntilPurged) {
  const fs::path deb = ThePackage();
  ASSERT_FALSE(deb.empty());
  for (const bool enrolled : {false, true}) {
    SCOPED_TRACE(enrolled ? "enrolled" : "not enrolled");
    fakes::TempDir tmp;
    DpkgRoot root(tmp / "root");
    // Enrolment has to come before the install, because the package's scripts look at the device's
    // state while they run.
    if (enrolled) root.Enrol();

    auto r = root.Do({"--install", deb.string()});
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(root.Installed(), std::string(utils::kAgentVersion) + " ii");
    EXPECT_TRUE(fs::exists(root.Root() / "usr/bin/orbix-agent"));
    // Enabled (as the unit's link in multi-user.target) only when the device is enrolled.
    EXPECT_EQ(fs::is_symlink(root.EnableLink()), enrolled);
    if (enrolled) {
      // The link holds the path as the machine would see it, without this root's prefix. It may
      // therefore dangle here, which is why is_symlink is used rather than exists.
      EXPECT_EQ(fs::read_symlink(root.EnableLink()), "/usr/lib/systemd/system/orbix-agent.service");
    }
    EXPECT_EQ(Contains(r.out, "not enrolled yet"), !enrolled) << r.out;
    // Installing never lays out the data folder: that is enrolment's work.
    EXPECT_EQ(fs::exists(root.DataFolder()), enrolled);

    r = root.Do({"--remove", "orbix-agent"});
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(root.Installed(), std::string(utils::kAgentVersion) + " rc");
    EXPECT_FALSE(fs::exists(root.Root() / "usr/bin/orbix-agent"));
    // ReadText gives an empty text for a file that is not there, so the round without enrolment
    // also shows that removal created nothing.
    EXPECT_EQ(fakes::ReadText(root.DataFolder() / "device_status"), enrolled ? "newly_installed" : "");
    EXPECT_EQ(fakes::ReadText(root.DataFolder() / "tenant"), enrolled ? "tenant-1" : "");

    r = root.Do({"--purge", "orbix-agent"});
    ASSERT_EQ(r.rc, 0) << r.out;
    // Installed returns an empty text once dpkg-query no longer knows the package.
    EXPECT_EQ(root.Installed(), "");
    EXPECT_FALSE(fs::exists(root.DataFolder()));
    EXPECT_FALSE(fs::exists(root.Root() / "var/lib/Brennock"));
    // exists would follow the link and could answer false for a dangling one left behind;
    // is_symlink looks at the link itself.
    EXPECT_FALSE(fs::is_symlink(root.EnableLink()));
  }
}

}  // namespace
