// The pam-auth-update profile, applied by the real pam-auth-update to a copy of this machine's
// sign-in stack in a throwaway root, with a debconf database of its own (the machine's own
// /etc/pam.d and debconf are only read): the module goes ahead of pam_unix with the jump that
// skips it, and removing the profile gives back the stack as it was.
#include <gtest/gtest.h>

#include <string>

#include "fakes/process.hpp"
#include "fakes/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lines that do something, without comments.
std::string Rules(const fs::path& file) {
  std::string text = fakes::ReadText(file), out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (!line.empty() && line[0] != '#') out += line + "\n";
    at = end + 1;
  }
  return out;
}

TEST(PamProfile, PamAuthUpdatePutsTheModuleAheadOfPamUnixAndRemovesItAgain) {
  if (!fs::exists("/usr/sbin/pam-auth-update") || !fs::exists("/usr/share/pam-configs/unix")) {
    GTEST_SKIP() << "no pam-auth-update here (scripts/setup-deps.sh installs libpam-runtime)";
  }
  fakes::TempDir root;
  for (const char* d : {"etc/pam.d", "usr/share/pam-configs", "var/lib/pam"}) fs::create_directories(root / d);
  for (const auto& e : fs::directory_iterator("/usr/share/pam-configs")) {
    fs::copy_file(e.path(), root / "usr/share/pam-configs" / e.path().filename());
  }
  for (const char* t : {"auth", "account", "password", "session", "session-noninteractive"}) {
    fs::copy_file(fs::path("/etc/pam.d") / (std::string("common-") + t), root / "etc/pam.d" / (std::string("common-") + t));
  }
  fs::copy("/var/lib/pam", root / "var/lib/pam", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fakes::WriteText(root / "debconf.conf", "Config: configdb\nTemplates: templatedb\n\nName: configdb\nDriver: File\n"
                                          "Filename: " + (root / "config.dat").string() +
                                              "\n\nName: templatedb\nDriver: File\nFilename: " +
                                              (root / "templates.dat").string() + "\n");
  auto update = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/sbin/pam-auth-update", "--root", root.path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    fakes::Process p(argv,
                     {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive",
                      "DEBCONF_SYSTEMRC=" + (root / "debconf.conf").string()},
                     root / "update.out");
    EXPECT_EQ(p.Wait(60s), 0) << fakes::ReadText(root / "update.out");
  };
  const std::string before = Rules(root / "etc/pam.d/common-auth");
  ASSERT_NE(before.find("pam_unix.so"), std::string::npos) << before;

  fs::copy_file(PAM_PROFILE_PATH, root / "usr/share/pam-configs/orbix");
  update({"--package"});
  const std::string auth = Rules(root / "etc/pam.d/common-auth");
  const auto orbix = auth.find("pam_orbix.so"), unix = auth.find("pam_unix.so");
  ASSERT_NE(orbix, std::string::npos) << auth;
  EXPECT_LT(orbix, unix) << auth;
  // Its success jumps over pam_unix and pam_deny to pam_permit; a user it does not know and an
  // agent out of reach go on to pam_unix; any other refusal ends the sign-in.
  EXPECT_NE(auth.find("auth\t[success=2 user_unknown=ignore authinfo_unavail=ignore default=die]\tpam_orbix.so"),
            std::string::npos)
      << auth;
  EXPECT_NE(auth.find("pam_unix.so nullok try_first_pass"), std::string::npos) << auth;
  EXPECT_NE(Rules(root / "etc/pam.d/common-account").find("[success=ok default=ignore]\tpam_orbix.so"),
            std::string::npos)
      << Rules(root / "etc/pam.d/common-account");
  EXPECT_NE(Rules(root / "etc/pam.d/common-password").find("authtok_err=die default=ignore]\tpam_orbix.so"),
            std::string::npos)
      << Rules(root / "etc/pam.d/common-password");

  // As the package's prerm does it, before the module goes.
  update({"--package", "--remove", "orbix"});
  fs::remove(root / "usr/share/pam-configs/orbix");
  EXPECT_EQ(Rules(root / "etc/pam.d/common-auth"), before);
  EXPECT_EQ(Rules(root / "etc/pam.d/common-password").find("pam_orbix"), std::string::npos);
}

}  // namespace
