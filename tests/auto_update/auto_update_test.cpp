/*
 * Runs the upgrade path with a loopback HTTP server as the package source and small scripts in
 * place of the package installer. For an offer whose build differs from the running one, Update
 * looks in the installers folder for a file with the offered MD5, downloads the package if there
 * is none, checks its digest and starts the configured installer. The installer runs detached, so
 * tests wait for a file it writes and compare its contents. Its command is read through the
 * configuration cache, which has to be reset after each change of the setting.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auto_update/auto_update.hpp"
#include "auto_update/http_server.hpp"
#include "fakes/temp_dir.hpp"
#include "utils/config.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The running build is 203, the number after the dash; the offers below use 202, 203 and 204 to be
// older, equal and newer.
constexpr std::string_view kVersion = "1.0.0-00203";
// The control bytes would show up a transfer or a copy that treats the package as text.
const std::string kPackage = "package bytes \x01\x02\x03 of build 202";

// Waits for a file the detached installer writes; a hard limit instead of a fixed delay.
bool WaitForFile(const fs::path& p) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A missing folder gives an empty list: with an error code the iterator does not throw but starts
// at its end.
std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (!e.is_directory()) out.push_back(e.path());
  return out;
}

// Each test gets its own data folder, server and recording installer. Tests that need a different
// installer replace it through SetInstaller.
class AutoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetConfigCache();
    // Computed with the function under test, so the offers rely on it; Md5OfFiles checks it
    // against known digests.
    md5 = auto_update::getMd5(WriteTemp("pkg", kPackage)).value();
    // A stand-in installer that records its arguments, one per line.
    script = tmp / "record.sh";
    // The script writes to a temporary name and then renames it, so a test that sees the final
    // file also sees all of its lines.
    fakes::WriteText(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (tmp / "args.tmp").string() + "'\nmv '" +
                                 (tmp / "args.tmp").string() + "' '" + args().string() + "'\n");
    fs::permissions(script, fs::perms(0755));
    SetInstaller({script.string(), "--quiet"});
    server.Set("/agent.deb", {200, kPackage, 0});
  }
  void TearDown() override { utils::ResetConfigCache(); }

  fs::path WriteTemp(const std::string& name, const std::string& text) {
    fakes::WriteText(tmp / name, text);
    return tmp / name;
  }
  // Takes the program and its leading arguments; RunInstaller adds the package path as the last
  // one. Without the cache reset, a command read earlier could still be used.
  void SetInstaller(const std::vector<std::string>& argv) {
    d.Write("installer_command", core::json::Encode(argv));
    utils::ResetConfigCache();
  }
  fs::path args() const { return tmp / "args"; }
  fs::path installers() const { return d / "installers"; }
  // Only the build, the checksum and the path vary; the first three version parts match kVersion.
  protocol::DeviceUpgrade Offer(std::string build, std::string checksum, std::string path = "/agent.deb") {
    return {"1", "0", "0", std::move(build), server.Url(path), std::move(checksum)};
  }

  fakes::DataFolder d;
  fakes::TempDir tmp;
  // libcurl would send loopback requests to a proxy from the environment.
  fakes::ScopedEnv noProxy{"no_proxy", "127.0.0.1,localhost"};
  fakes::ScopedEnv noProxyUpper{"NO_PROXY", "127.0.0.1,localhost"};
  testhttp::Server server;
  fs::path script;
  std::string md5;
};

TEST(BuildNumber, ParsesWholeDecimalTextElseZero) {
  struct Case {
    std::string_view text;
    long long want;
  } cases[] = {{"203", 203}, {"00203", 203}, {"+203", 203}, {"-7", -7}, {"", 0},     {" 203", 0},
               {"203 ", 0},  {"20x", 0},     {"+-1", 0},   {"0x1f", 0}, {"99999999999999999999", 0}};
  // Leading zeros and a single sign are accepted, so "00203" and "+203" both give 203. Spaces,
  // trailing characters, a hex prefix or a number too large for long long make the whole text
  // count as 0.
  for (const auto& c : cases) EXPECT_EQ(auto_update::ParseBuildNumber(c.text), c.want) << c.text;
  EXPECT_EQ(auto_update::BuildNumberOf("1.0.0-00203"), 203);
  // Without a dash there is no build part, and the result is 0.
  EXPECT_EQ(auto_update::BuildNumberOf("1.0.0"), 0);
}

TEST_F(AutoUpdateTest, SameBuildDoesNothing) {
  // Builds are compared as numbers, so "203" equals the padded "00203". Update then succeeds
  // before it sends a request or creates the folder.
  for (const char* build : {"00203", "203"}) {
    ASSERT_TRUE(auto_update::Update(Offer(build, md5), kVersion)) << build;
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(fs::exists(installers()));
}

TEST_F(AutoUpdateTest, OlderBuildIsDownloadedCheckedAndInstalled) {
  // What counts is that the build differs, not that it is higher: 202 against the running 203 goes
  // through every step, so an offer can also move the agent back.
  ASSERT_TRUE(auto_update::Update(Offer("00202", md5), kVersion));
  EXPECT_EQ(server.Requests(), std::vector<std::string>{"/agent.deb"});
  auto files = FilesIn(installers());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].filename().string(), ::testing::MatchesRegex("installer-[0-9a-f]{8}\\.deb"));
  EXPECT_EQ(fakes::ReadText(files[0]), kPackage);
  ASSERT_TRUE(WaitForFile(args()));
  // The configured argument comes first and the package last. The path is absolute, so it does not
  // depend on the directory the installer runs in.
  EXPECT_EQ(fakes::ReadText(args()), "--quiet\n" + fs::absolute(files[0]).string() + "\n");
}

TEST_F(AutoUpdateTest, MatchingPackageInTheFolderIsReused) {
  fakes::WriteText(installers() / "a-folder" / "x", kPackage);  // folders are not candidates
  fakes::WriteText(installers() / "installer-00000000.deb", "an older package");
  // Found by its digest, not by its name; the older package beside it has a name of the same form
  // and is passed over.
  fakes::WriteText(installers() / "installer-11111111.deb", kPackage);
  ASSERT_TRUE(auto_update::Update(Offer("204", md5), kVersion));
  EXPECT_TRUE(server.Requests().empty());
  ASSERT_TRUE(WaitForFile(args()));
  EXPECT_EQ(fakes::ReadText(args()), "--quiet\n" + fs::absolute(installers() / "installer-11111111.deb").string() + "\n");
  // Reusing a package neither adds a file nor removes the older one.
  EXPECT_EQ(FilesIn(installers()).size(), 2u);
}

// Nothing that failed the digest test may reach the installer.
TEST_F(AutoUpdateTest, RejectedDownloadsNeverRunTheInstaller) {
  // The computed digest is in lower case and the comparison is exact, so the same digits in upper
  // case are a mismatch.
  std::string upper = md5;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string errorPage = "<html><body>404 page not found</body></html>";
  // Sends 10 bytes but announces the full length, so the client sees the connection end too early.
  server.Set("/truncated.deb", {200, kPackage.substr(0, 10), kPackage.size() - 10});

  struct Case {
    const char* name;
    protocol::DeviceUpgrade offer;
    std::string error;
    std::string written;  // the file left in the folder
  } cases[] = {
      // The lower-case package already in the folder does not match either.
      {"upper-case checksum", Offer("202", upper), "file checksum not match for", kPackage},
      {"error page", Offer("202", md5, "/missing.deb"), "file checksum not match for", errorPage},
      {"transfer cut short", Offer("202", md5, "/truncated.deb"), "Get \"", kPackage.substr(0, 10)},
  };
  fs::path partial;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the files of the one before, so what is found afterwards comes from
    // this offer or from the package placed on the next line.
    fs::remove_all(installers());
    if (c.offer.Checksum == upper) fakes::WriteText(installers() / "installer-11111111.deb", kPackage);
    auto st = auto_update::Update(c.offer, kVersion);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    std::vector<std::string> contents;
    for (const auto& f : FilesIn(installers())) {
      contents.push_back(fakes::ReadText(f));
      // Overwritten by each case. The cut transfer is the last one, so after the loop this names
      // its partial file, which is still in the folder.
      if (contents.back() == c.written) partial = f;
    }
    EXPECT_THAT(contents, ::testing::Contains(c.written));
    // A cut transfer fails before any digest is compared, so only the other cases name the two
    // digests.
    if (c.error != "Get \"") {
      EXPECT_THAT(st.error().Message(), HasSubstr("' != '" + c.offer.Checksum + "'"));
    }
  }
  EXPECT_FALSE(fs::exists(args()));
  // The partial file of the cut transfer is not reused: the next offer downloads again.
  ASSERT_TRUE(auto_update::Update(Offer("202", md5), kVersion));
  EXPECT_EQ(server.Requests().back(), "/agent.deb");
  ASSERT_TRUE(WaitForFile(args()));
  // The good package was saved under a name of its own, and that is the path the installer
  // received.
  EXPECT_THAT(fakes::ReadText(args()), ::testing::Not(HasSubstr(partial.filename().string())));
}

TEST_F(AutoUpdateTest, FailedRequestCreatesNoFile) {
  std::string url;
  {
    // This server is gone at the end of the block, which leaves a well-formed URL whose port no
    // longer answers.
    testhttp::Server gone;
    url = gone.Url("/agent.deb");
  }
  auto st = auto_update::Update({"1", "0", "0", "202", url, md5}, kVersion);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("Get \"" + url + "\""));
  EXPECT_TRUE(FilesIn(installers()).empty());

  // Only HTTP(S): a local file is no package source.
  const std::string local = "file://" + WriteTemp("local", kPackage).string();
  // The local file exists and holds the right package, so it is the URL's scheme that makes the
  // download fail.
  for (const std::string& bad : {local, std::string("ftp://127.0.0.1/x")}) {
    EXPECT_FALSE(auto_update::downloadFile(tmp / "out", bad)) << bad;
    EXPECT_FALSE(fs::exists(tmp / "out")) << bad;
  }
}

TEST_F(AutoUpdateTest, Md5OfFiles) {
  EXPECT_EQ(auto_update::getMd5(WriteTemp("empty", "")).value(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(auto_update::getMd5(WriteTemp("abc", "abc")).value(), "900150983cd24fb0d6963f7d28e17f72");
  // Larger than one read buffer.
  EXPECT_EQ(auto_update::getMd5(WriteTemp("big", std::string(200000, 'a'))).value(),
            "561b1994f6baacd6e5eaf4baaa12849f");
  // A file that cannot be opened is an error and not the digest of no data, which is the first
  // value above.
  EXPECT_FALSE(auto_update::getMd5(tmp / "missing"));
}

TEST_F(AutoUpdateTest, InstallerCommandSettingErrors) {
  auto pkg = WriteTemp("p.deb", kPackage);
  // The first four settings are malformed: no JSON, an empty list, an empty program name, an
  // object in place of a list. The last two have the right form but name a program that cannot be
  // started, and RunInstaller reports that to its caller although the installer runs detached.
  struct Case {
    const char* setting;
    const char* error;
  } cases[] = {
      {"not json", "invalid installer_command setting"},
      {"[]", "invalid installer_command setting"},
      {"[\"\"]", "invalid installer_command setting"},
      {"{\"cmd\":\"x\"}", "invalid installer_command setting"},
      {"[\"orbix-no-such-installer\"]", "executable file not found"},
      {"[\"/nonexistent/installer\"]", "No such file or directory"},
  };
  for (const auto& c : cases) {
    // Written as raw text, because SetInstaller would encode it and turn each setting into valid
    // JSON.
    d.Write("installer_command", c.setting);
    utils::ResetConfigCache();
    auto st = auto_update::RunInstaller(pkg);
    ASSERT_FALSE(st) << c.setting;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error)) << c.setting;
  }
  fs::remove(d / "installer_command");
  utils::ResetConfigCache();
  // apt-get with the package path appended; on a machine run by systemd, in a transient unit
  // of its own.
  const auto command = auto_update::DefaultInstallerCommand();
  const std::vector<std::string> apt{"apt-get", "install", "-y"};
  ASSERT_GE(command.size(), apt.size());
  // Compares only the last three words, since systemd-run and its options may stand before them.
  // The size check above keeps end() - 3 within the list.
  EXPECT_TRUE(std::equal(apt.begin(), apt.end(), command.end() - 3)) << testing::PrintToString(command);
  // This folder exists only when systemd is the running init system. A unit of its own has its own
  // control group, so stopping the agent's unit does not take the installer with it.
  if (fs::exists("/run/systemd/system")) {
    EXPECT_EQ(command.front(), "systemd-run");
    EXPECT_THAT(command, testing::Contains("--unit=orbix-agent-upgrade"));
  } else {
    EXPECT_EQ(command, apt);
  }
}

// The agent blocks its stop signals in every thread and holds lock files and sockets; the
// installer must start with none of that.
TEST_F(AutoUpdateTest, InstallerStartsWithCleanSignalsAndFiles) {
  int leaked = ::open(script.c_str(), O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  sigset_t stop, old;
  sigemptyset(&stop);
  // A signal mask is inherited through fork and exec, so these two would stay blocked in the
  // installer unless RunInstaller clears them.
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &old), 0);

  // The shell clears its own signal mask, so awk reports what the installer inherited.
  const fs::path pkg = WriteTemp("pkg", kPackage);
  const std::string mask = (tmp / "mask").string();
  // Here awk is the installer and reads its own status file. The package path is added as one more
  // input file, which has no SigBlk line and so changes nothing. The output is closed before the
  // rename so that it is complete on disk under its final name.
  SetInstaller({"awk", "/^SigBlk/ { print > \"" + mask + ".tmp\" } END { close(\"" + mask + ".tmp\"); system(\"mv " +
                           mask + ".tmp " + mask + "\") }",
                "/proc/self/status"});
  auto first = auto_update::RunInstaller(pkg);

  const std::string env = (tmp / "env").string();
  // With sh -c the word after the script becomes $0, so the appended package path is printed from
  // there. The script first prints where standard input points and then "leaked" if the test's
  // open descriptor reached it.
  SetInstaller({"/bin/sh", "-c",
                "{ readlink /proc/self/fd/0; [ -e /proc/self/fd/" + std::to_string(leaked) +
                    " ] && echo leaked; echo \"$0\"; } > '" + env + ".tmp'; mv '" + env + ".tmp' '" + env + "'"});
  auto second = auto_update::RunInstaller(pkg);
  // Restored before the results are checked: a failed assertion leaves the test at once and would
  // keep both signals blocked for the tests that follow.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();

  ASSERT_TRUE(WaitForFile(mask));
  // Sixteen zeros mean that no signal is blocked, neither the two set above nor another.
  EXPECT_EQ(fakes::ReadText(mask), "SigBlk:\t0000000000000000\n");
  ASSERT_TRUE(WaitForFile(env));
  // Two lines only: standard input is /dev/null and the package path is passed on. A descriptor
  // that got through would add "leaked" between them.
  EXPECT_EQ(fakes::ReadText(env), "/dev/null\n" + pkg.string() + "\n");
}

}  // namespace
