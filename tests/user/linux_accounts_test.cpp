// The Linux account platform against a temporary accounts root made with the shadow tools'
// --prefix. The machine's own account files are only read by the test, to show they stay
// the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "fakes/account_line.hpp"
#include "fakes/account_root.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/linux/accounts_linux.hpp"
#include "platform/host.hpp"
#include "user/user_platform.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr std::chrono::seconds kToolLimit{60};

bool haveShadowPrefix() {
  if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0) return false;
  auto help = platform::RunTool("/usr/sbin/useradd", {"--help"}, kToolLimit);
  return help && help->output.find("--prefix") != std::string::npos;
}

// A snapshot of the machine's own account files.
std::string machineAccountFiles() {
  std::string all;
  for (const char* f : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"}) {
    all += f;
    all += '\n';
    all += fakes::ReadText(f);
  }
  return all;
}

class LinuxAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveShadowPrefix()) GTEST_SKIP() << "needs root and useradd --prefix";
    machineBefore_ = machineAccountFiles();
    const auto etc = root_.path() / "etc";
    fakes::WriteText(etc / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
    fakes::WriteText(etc / "group", "root:x:0:\nstaff:x:50:\nsudo:x:27:\nusers:x:100:\n");
    fakes::WriteText(etc / "shadow", "root:*:19000:0:99999:7:::\n");
    fakes::WriteText(etc / "gshadow", "root:*::\nstaff:*::\nsudo:*::\nusers:*::\n");
    fakes::WriteText(etc / "login.defs", "# ids of login accounts\nUID_MIN   1000\nUID_MAX\t60000\n");
    ::chmod((etc / "shadow").c_str(), 0600);
    ::chmod((etc / "gshadow").c_str(), 0600);

    // Primary group "staff" everywhere, so group membership is only what -G gives.
    useradd({"-u", "1000", "-c", "Alice Archer,Room 1,555", "-G", "sudo", "alice"});
    useradd({"-u", "1001", "-c", "Bob Brown", "-G", "users", "bob"});
    useradd({"-u", "1002", "carol"});  // in neither group
    useradd({"-u", "999", "daemonish"});
    useradd({"-u", "1003", "-e", "1970-01-02", "dave"});
    useradd({"-u", "61000", "guest"});
    useradd({"-u", "60001", "outside"});

    accounts_ = platform::NewSystemAccounts(platform::AccountsOptions{root_.path(), kToolLimit});
    users_ = std::make_unique<user::UserPlatform>(accounts_);
  }

  void TearDown() override {
    if (!machineBefore_.empty()) {
      EXPECT_EQ(machineAccountFiles(), machineBefore_) << "the machine's /etc changed";
    }
  }

  void useradd(std::vector<std::string> args) {
    std::vector<std::string> full{"--prefix", root_.path().string(), "-M", "-N", "-g", "staff", "-s", "/bin/sh"};
    full.insert(full.end(), args.begin(), args.end());
    auto run = platform::RunTool("/usr/sbin/useradd", full, kToolLimit);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->exitCode, 0) << run->output;
  }

  std::string etcFile(const char* name) { return fakes::ReadText(root_.path() / "etc" / name); }

  std::string groupLine(const std::string& group) { return groupOrPasswdLine("group", group); }

  std::string groupOrPasswdLine(const char* file, const std::string& name) {
    std::istringstream in(etcFile(file));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + ":", 0) == 0) return line;
    }
    return "";
  }

  fakes::TempDir root_;
  std::string machineBefore_;
  std::shared_ptr<platform::IAccounts> accounts_;
  std::unique_ptr<user::UserPlatform> users_;
};

TEST_F(LinuxAccountsTest, ListsLoginAccountsAndGuestInFileOrder) {
  auto names = users_->List();
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_THAT(*names, ElementsAre("alice", "bob", "carol", "dave", "guest"));

  EXPECT_EQ(users_->IsExists("alice"), true);
  EXPECT_EQ(users_->IsExists("ALICE"), true);  // names compare without regard to case
  EXPECT_EQ(users_->IsExists("nobody"), false);
  EXPECT_EQ(users_->AdminsGroupName(), "sudo");
  EXPECT_EQ(users_->UsersGroupName(), "users");
  EXPECT_EQ(users_->GetComputerName(), platform::HostName());
}

TEST_F(LinuxAccountsTest, FullNameIsTheFirstGecosField) {
  EXPECT_EQ(users_->GetDisplayName("alice"), "Alice Archer");
  EXPECT_EQ(users_->GetDisplayName("carol"), "");
  ASSERT_TRUE(users_->SetDisplayName("alice", "Alice Ashford"));
  EXPECT_EQ(users_->GetDisplayName("alice"), "Alice Ashford");
  EXPECT_THAT(etcFile("passwd"), HasSubstr(":Alice Ashford,Room 1,555:"));  // the other fields stay
  ASSERT_TRUE(users_->SetDisplayName("carol", "-c Carol"));                  // an option-like value is just text
  EXPECT_EQ(users_->GetDisplayName("carol"), "-c Carol");
  EXPECT_FALSE(users_->SetDisplayName("nobody", "x"));
}

// Full names the comment field cannot hold as they are: applied again and again through
// Modify, each reads back as given and leaves the same field, other sub-fields kept.
TEST_F(LinuxAccountsTest, AnyFullNameReadsBackAndRepeatsTheSameField) {
  const std::string othersBefore = etcFile("passwd");
  for (const std::string fullName :
       {"Doe, John", "Doe,, Jane,", "Carol:0:0", "Carol\nroot::0:0::/:/bin/sh", "100% sure", "50%2C said %zz",
        "Ünïcødé, Jr.", "%", ""}) {
    db::UserCtx u;
    u.Username = "alice";
    u.DisplayName = fullName;
    u.Privilege = "administrator";
    u.UserStatus = "Active";
    std::string firstLine;
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(users_->Modify(u)) << fullName;
      EXPECT_EQ(users_->GetDisplayName("alice"), fullName) << "round " << round;
      const std::string line = groupOrPasswdLine("passwd", "alice");
      if (round == 0) firstLine = line;
      EXPECT_EQ(line, firstLine) << fullName << " round " << round;
    }
    EXPECT_THAT(firstLine, HasSubstr(",Room 1,555:")) << "the other sub-fields stay";
    EXPECT_EQ(std::count(firstLine.begin(), firstLine.end(), ':'), 6) << firstLine;
  }
  // Only alice's line changed; no line was added.
  const std::string after = etcFile("passwd");
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), std::count(othersBefore.begin(), othersBefore.end(), '\n'));
}

TEST_F(LinuxAccountsTest, PrivilegeMovesBothWaysAndReadsBack) {
  EXPECT_EQ(users_->GetPrivilege("alice"), "administrator");
  EXPECT_EQ(users_->GetPrivilege("bob"), "general");
  EXPECT_EQ(users_->GetPrivilege("carol"), "general");

  ASSERT_TRUE(users_->SetPrivilege("alice", "general"));
  EXPECT_EQ(users_->GetPrivilege("alice"), "general");
  EXPECT_EQ(groupLine("sudo"), "sudo:x:27:");
  EXPECT_EQ(groupLine("users"), "users:x:100:bob,alice");

  ASSERT_TRUE(users_->SetPrivilege("bob", "administrator"));
  EXPECT_EQ(users_->IsUserInAdminGroup("bob"), true);
  EXPECT_EQ(groupLine("sudo"), "sudo:x:27:bob");
  EXPECT_EQ(groupLine("users"), "users:x:100:alice");

  // In neither group: "administrator" adds it to sudo only, another word to users only.
  ASSERT_TRUE(users_->SetPrivilege("carol", "administrator"));
  EXPECT_EQ(groupLine("sudo"), "sudo:x:27:bob,carol");
  ASSERT_TRUE(users_->SetPrivilege("carol", "local_admin"));
  EXPECT_EQ(groupLine("sudo"), "sudo:x:27:bob");
  EXPECT_EQ(groupLine("users"), "users:x:100:alice,carol");

  // Repeating a move changes nothing and succeeds.
  ASSERT_TRUE(users_->SetPrivilege("carol", "general"));
  EXPECT_EQ(groupLine("users"), "users:x:100:alice,carol");
  EXPECT_THAT(etcFile("gshadow"), HasSubstr("sudo:*::bob\n"));
}

TEST_F(LinuxAccountsTest, PrimaryGroupCannotBeLeftSilently) {
  useradd({"-u", "1010", "-g", "sudo", "erin"});
  EXPECT_EQ(users_->GetPrivilege("erin"), "administrator");
  auto st = users_->SetPrivilege("erin", "general");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("primary group"));
  EXPECT_EQ(users_->GetPrivilege("erin"), "administrator");
}

TEST_F(LinuxAccountsTest, DisabledMeansExpired) {
  EXPECT_EQ(users_->GetEnabled("dave"), false);
  EXPECT_EQ(users_->GetEnabled("alice"), true);

  ASSERT_TRUE(users_->SetEnabled("alice", false));
  EXPECT_EQ(users_->GetEnabled("alice"), false);
  EXPECT_THAT(etcFile("shadow"), HasSubstr(":1:\n"));
  ASSERT_TRUE(users_->SetEnabled("dave", true));
  EXPECT_EQ(users_->GetEnabled("dave"), true);
  ASSERT_TRUE(users_->SetEnabled("dave", true));  // already enabled

  db::UserCtx u;
  u.Username = "carol";
  u.DisplayName = "Carol Chen";
  u.Privilege = "administrator";
  u.UserStatus = "Disabled";
  ASSERT_TRUE(users_->Modify(u));
  EXPECT_EQ(users_->GetDisplayName("carol"), "Carol Chen");
  EXPECT_EQ(users_->GetPrivilege("carol"), "administrator");
  EXPECT_EQ(users_->GetEnabled("carol"), false);

  EXPECT_EQ(users_->GetEnabled("nobody").error().Message(), "unable to get data structure");
}

// Enabling clears only an expiry date that has passed; disabling keeps one that has.
struct ExpiryCase {
  const char* name;
  std::string initial;  // useradd -e value, "" for none
  bool enable;
  std::string shadowExpiry;  // the expiry field afterwards
  bool enabled;
};

TEST_F(LinuxAccountsTest, EnablingKeepsAnExpiryDateStillToCome) {
  const std::vector<ExpiryCase> cases = {
      {"future date kept", "2099-12-31", true, "47481", true},
      {"past date cleared", "2000-01-01", true, "", true},
      {"no date stays none", "", true, "", true},
      {"disabling sets a past date", "2099-12-31", false, "1", false},
      {"disabling keeps an earlier past date", "2000-01-01", false, "10957", false},
  };
  int uid = 1100;
  for (const auto& c : cases) {
    const std::string name = "exp" + std::to_string(uid);
    std::vector<std::string> args{"-u", std::to_string(uid++)};
    if (!c.initial.empty()) args.insert(args.end(), {"-e", c.initial});
    args.push_back(name);
    useradd(args);
    ASSERT_TRUE(users_->SetEnabled(name, c.enable)) << c.name;
    EXPECT_EQ(users_->GetEnabled(name), c.enabled) << c.name;
    const std::string line = groupOrPasswdLine("shadow", name);
    // name:password:last:min:max:warn:inactive:expire:reserved
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ':');) fields.push_back(f);
    fields.resize(9);
    EXPECT_EQ(fields[7], c.shadowExpiry) << c.name << ": " << line;
  }
}

// The ordinary users group as the primary group does not stand in the way of a promotion or
// a demotion; the administrators group as the primary group cannot be left, but a disabled
// directory user is disabled all the same.
struct PrimaryCase {
  const char* name;
  std::string primary;
  std::string privilege;
  std::string status;
  bool modifyOk;
  std::string privilegeAfter;
  bool enabledAfter;
};

TEST_F(LinuxAccountsTest, PromotionAndDisablingWhateverThePrimaryGroup) {
  const std::vector<PrimaryCase> cases = {
      {"users primary promoted", "users", "administrator", "Active", true, "administrator", true},
      {"users primary disabled", "users", "general", "Disabled", true, "general", false},
      {"users primary promoted and disabled", "users", "administrator", "Disabled", true, "administrator", false},
      {"sudo primary still disabled", "sudo", "general", "Disabled", false, "administrator", false},
  };
  int uid = 1200;
  for (const auto& c : cases) {
    const std::string name = "prim" + std::to_string(uid);
    useradd({"-u", std::to_string(uid++), "-g", c.primary, name});
    const std::string gid = c.primary == "users" ? "100" : "27";
    db::UserCtx u;
    u.Username = name;
    u.DisplayName = "Primary Case";
    u.Privilege = c.privilege;
    u.UserStatus = c.status;
    EXPECT_EQ(static_cast<bool>(users_->Modify(u)), c.modifyOk) << c.name;
    EXPECT_EQ(users_->GetPrivilege(name), c.privilegeAfter) << c.name;
    EXPECT_EQ(users_->GetEnabled(name), c.enabledAfter) << c.name;
    EXPECT_THAT(groupOrPasswdLine("passwd", name), HasSubstr(":" + gid + ":Primary Case:")) << c.name;
    // Modify again: the same state, and the same answer.
    EXPECT_EQ(static_cast<bool>(users_->Modify(u)), c.modifyOk) << c.name;
    EXPECT_EQ(users_->GetPrivilege(name), c.privilegeAfter) << c.name;
  }
  EXPECT_EQ(groupLine("sudo"), "sudo:x:27:alice,prim1200,prim1202");
}

// Modify looks at the account first: what already matches runs no tool, and whatever differs
// (comment, groups, expiry date) goes into one usermod run.
struct ModifyRunCase {
  const char* name;
  std::string user, fullName, privilege, status;
  std::uint64_t toolRuns;
  std::string passwdComment;  // the whole comment field afterwards
  bool enabledAfter;
};
void PrintTo(const ModifyRunCase& c, std::ostream* os) { *os << c.name; }

class ModifyRunTest : public LinuxAccountsTest, public ::testing::WithParamInterface<ModifyRunCase> {};

TEST_P(ModifyRunTest, OnlyWhatDiffersAndInOneRun) {
  const auto& c = GetParam();
  db::UserCtx u;
  u.Username = c.user;
  u.DisplayName = c.fullName;
  u.Privilege = c.privilege;
  u.UserStatus = c.status;
  const std::string before = etcFile("passwd") + etcFile("group") + etcFile("shadow") + etcFile("gshadow");
  const auto runs = platform::ToolRunsStarted();

  auto st = users_->Modify(u);

  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(platform::ToolRunsStarted() - runs, c.toolRuns);
  if (c.toolRuns == 0) {
    EXPECT_EQ(etcFile("passwd") + etcFile("group") + etcFile("shadow") + etcFile("gshadow"), before);
  }
  EXPECT_EQ(fakes::AccountField(groupOrPasswdLine("passwd", c.user), 4), c.passwdComment);
  EXPECT_EQ(users_->GetDisplayName(c.user), c.fullName);
  EXPECT_EQ(users_->GetPrivilege(c.user), c.privilege == "administrator" ? "administrator" : "general");
  EXPECT_EQ(users_->GetEnabled(c.user), c.enabledAfter);
  // The other group is left: an administrator is not also an ordinary user, nor the reverse.
  const std::string other = c.privilege == "administrator" ? "users" : "sudo";
  EXPECT_THAT(groupLine(other), ::testing::Not(HasSubstr(c.user))) << groupLine(other);

  // The same record again finds the account as it wants it.
  const auto again = platform::ToolRunsStarted();
  ASSERT_TRUE(users_->Modify(u));
  EXPECT_EQ(platform::ToolRunsStarted() - again, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModifyRunTest,
    ::testing::Values(
        ModifyRunCase{"AliceAsSheIs", "alice", "Alice Archer", "administrator", "Active", 0, "Alice Archer,Room 1,555",
                      true},
        ModifyRunCase{"BobAsHeIs", "bob", "Bob Brown", "sudo", "Active", 0, "Bob Brown", true},
        ModifyRunCase{"DaveStaysDisabledAndJoinsUsers", "dave", "", "general", "Disabled", 1, "", false},
        ModifyRunCase{"BobsFullNameOnly", "bob", "Robert Brown", "general", "Active", 1, "Robert Brown", true},
        ModifyRunCase{"AliceEverythingAtOnce", "alice", "Alice O'Hara, Jr.", "general", "Disabled", 1,
                      "Alice O'Hara%2C Jr.,Room 1,555", false},
        ModifyRunCase{"CarolPromotedWithAFullName", "carol", "Carol Chu", "administrator", "Active", 1, "Carol Chu",
                      true},
        ModifyRunCase{"DaveEnabledAndJoinsUsers", "dave", "", "general", "Locked", 1, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A part that cannot be made does not keep the others from the one run.
TEST_F(LinuxAccountsTest, APartThatFailsLeavesTheOthersToTheRun) {
  useradd({"-u", "1300", "-g", "sudo", "-c", "Old Name", "erin"});
  db::UserCtx u;
  u.Username = "erin";
  u.DisplayName = "Erin Eve";
  u.Privilege = "general";
  u.UserStatus = "Disabled";
  const auto runs = platform::ToolRunsStarted();

  auto st = users_->Modify(u);

  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("unable to process. sudo is the primary group of erin"));
  EXPECT_EQ(platform::ToolRunsStarted() - runs, 1u);
  EXPECT_EQ(users_->GetDisplayName("erin"), "Erin Eve");
  EXPECT_EQ(users_->GetEnabled("erin"), false);
  EXPECT_THAT(groupLine("users"), ::testing::Not(HasSubstr("erin")));  // the join follows a failed leave: not made
}

// The account files are read again whenever their content changes, also when an editor writes
// them in place with the same size and gives them back their modification time.
TEST_F(LinuxAccountsTest, AnAccountFileRewrittenInPlaceIsReadAgain) {
  const auto passwd = root_.path() / "etc" / "passwd";
  const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::string text = etcFile("passwd");
  for (const char* name : {"Bob Brown", "Bob Bruin", "Bob Brawn"}) {
    const auto at = text.find("bob:x:1001:50:");
    ASSERT_NE(at, std::string::npos);
    text.replace(at + 14, 9, name);
    {
      std::ofstream out(passwd, std::ios::in | std::ios::out | std::ios::binary);  // same file, same size
      out << text;
    }
    std::filesystem::last_write_time(passwd, longAgo);
    EXPECT_EQ(users_->GetDisplayName("bob"), std::string(name));
  }
}

// Within a snapshot the thread reads the files once: an edit by someone else shows only once
// the snapshot ends, the agent's own changes at once.
TEST_F(LinuxAccountsTest, ASnapshotReadsTheFilesOnceButSeesItsOwnChanges) {
  const auto passwd = root_.path() / "etc" / "passwd";
  const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  // A content written just now is read again every time; an old one is kept.
  std::filesystem::last_write_time(passwd, longAgo);
  auto editByOthers = [&](const std::string& from, const std::string& to) {
    std::string text = etcFile("passwd");
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    fakes::WriteText(passwd, text);
    std::filesystem::last_write_time(passwd, longAgo);
  };
  {
    const user::AccountsSnapshot outer;
    EXPECT_EQ(users_->GetDisplayName("bob"), "Bob Brown");
    editByOthers("Bob Brown", "Bob Bruin");
    {
      const user::AccountsSnapshot inner;
      EXPECT_EQ(users_->GetDisplayName("bob"), "Bob Brown");
    }
    EXPECT_EQ(users_->GetDisplayName("bob"), "Bob Brown") << "the end of an inner snapshot keeps the outer one";
    ASSERT_TRUE(users_->SetDisplayName("carol", "Carol Carter"));
    EXPECT_EQ(users_->GetDisplayName("carol"), "Carol Carter");
    EXPECT_EQ(users_->GetDisplayName("bob"), "Bob Bruin") << "after its own change the agent reads the files again";
  }
  editByOthers("Bob Bruin", "Bob Brawn");
  EXPECT_EQ(users_->GetDisplayName("bob"), "Bob Brawn");
}

TEST_F(LinuxAccountsTest, RenameAndItsConflicts) {
  ASSERT_TRUE(users_->Rename("bob", "robert"));
  EXPECT_EQ(users_->IsExists("bob"), false);
  EXPECT_EQ(users_->GetDisplayName("robert"), "Bob Brown");
  EXPECT_EQ(groupLine("users"), "users:x:100:robert");  // memberships follow the account

  auto taken = users_->Rename("robert", "Carol");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(core::Is(taken.error(), user::kErrUserExistsWhileRename));

  // Conflict: carol makes way as carol-2 because carol-1 is taken as well.
  useradd({"-u", "1020", "carol-1"});
  ASSERT_TRUE(users_->ForceRename("robert", "carol", "{}-{}", 999));
  auto names = users_->List();
  ASSERT_TRUE(names);
  // usermod writes a renamed entry at the end of the file, so only the set is certain.
  EXPECT_THAT(*names, UnorderedElementsAre("alice", "carol", "carol-2", "dave", "guest", "carol-1"));
  EXPECT_EQ(users_->GetDisplayName("carol"), "Bob Brown");
}

TEST_F(LinuxAccountsTest, NamesNeverBecomeToolOptions) {
  const std::string before = etcFile("passwd") + etcFile("group") + etcFile("shadow");
  for (const char* bad : {"--help", "-o", "a:b", "a\nb", "a,b", "../x", ""}) {
    EXPECT_FALSE(users_->Rename("alice", bad)) << bad;
  }
  EXPECT_FALSE(accounts_->AddGroupMember("--help", "alice"));
  EXPECT_FALSE(accounts_->AddGroupMember("nosuchgroup", "alice"));
  EXPECT_EQ(etcFile("passwd") + etcFile("group") + etcFile("shadow"), before);
}

TEST_F(LinuxAccountsTest, GroupNamesFallBackToWheelOrKeepTheDefaults) {
  fakes::WriteText(root_.path() / "etc" / "group", "root:x:0:\nstaff:x:50:\nwheel:x:10:alice\n");
  user::UserPlatform wheel(platform::NewSystemAccounts(platform::AccountsOptions{root_.path(), kToolLimit}));
  EXPECT_EQ(wheel.AdminsGroupName(), "wheel");
  EXPECT_EQ(wheel.UsersGroupName(), "Users");  // no users group: the default stays
  EXPECT_EQ(wheel.GetPrivilege("alice"), "administrator");

  fakes::WriteText(root_.path() / "etc" / "group", "root:x:0:\n");
  user::UserPlatform none(platform::NewSystemAccounts(platform::AccountsOptions{root_.path(), kToolLimit}));
  EXPECT_EQ(none.AdminsGroupName(), "Administrators");
}

template <std::size_t N>
void copyField(char (&field)[N], std::string_view text) {
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// A process in its own session, recorded in the root's utmp file as a sign-in of name.
class RecordedSession {
 public:
  RecordedSession(const std::filesystem::path& root, const std::string& name) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "120";
    char* argv[] = {sleepPath, seconds, nullptr};
    char* envp[] = {nullptr};
    if (::posix_spawn(&pid_, sleepPath, nullptr, &attr, argv, envp) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);

    utmpx rec{};
    rec.ut_type = USER_PROCESS;
    rec.ut_pid = pid_;
    copyField(rec.ut_user, name);
    copyField(rec.ut_line, "pts/42");
    utmpx dead{};
    dead.ut_type = USER_PROCESS;
    dead.ut_pid = 0x3ffffff0;  // a process that does not exist: a stale record
    copyField(dead.ut_user, name);
    std::filesystem::create_directories(root / "var/run");
    std::ofstream out(root / "var/run/utmp", std::ios::binary);
    out.write(reinterpret_cast<const char*>(&dead), sizeof dead);
    out.write(reinterpret_cast<const char*>(&rec), sizeof rec);
  }
  ~RecordedSession() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Waits (at most limit) for the process to end.
  bool Ended(std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return ended_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

TEST_F(LinuxAccountsTest, LogoutEndsARecordedSession) {
  auto none = users_->Logout("alice");
  ASSERT_FALSE(none);  // no utmp file: nobody is signed in
  EXPECT_TRUE(core::Is(none.error(), user::kErrUserAlreadyLoggedOut));

  RecordedSession session(root_.path(), "alice");
  ASSERT_TRUE(session.started());
  auto sessions = accounts_->ListSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);  // the stale record is left out
  EXPECT_EQ((*sessions)[0].userName, "alice");

  EXPECT_TRUE(core::Is(users_->Logout("bob").error(), user::kErrUserAlreadyLoggedOut));
  ASSERT_TRUE(users_->Logout("Alice"));
  EXPECT_TRUE(session.Ended());
  EXPECT_TRUE(core::Is(users_->Logout("alice").error(), user::kErrUserAlreadyLoggedOut));
}

TEST_F(LinuxAccountsTest, SystemAccountsAreOutOfReach) {
  RecordedSession session(root_.path(), "daemonish");
  ASSERT_TRUE(session.started());
  const std::string before = etcFile("passwd") + etcFile("group") + etcFile("shadow") + etcFile("gshadow");

  const std::vector<std::pair<std::string, std::function<core::Status()>>> calls = {
      {"IsExists", [&] { return users_->IsExists("daemonish").map([](bool) {}); }},
      {"IsExists by another case", [&] { return users_->IsExists("ROOT").map([](bool) {}); }},
      {"GetEnabled", [&] { return users_->GetEnabled("daemonish").map([](bool) {}); }},
      {"GetPrivilege", [&] { return users_->GetPrivilege("daemonish").map([](const std::string&) {}); }},
      {"SetDisplayName", [&] { return users_->SetDisplayName("daemonish", "Not Root"); }},
      {"SetEnabled", [&] { return users_->SetEnabled("daemonish", false); }},
      {"SetPrivilege", [&] { return users_->SetPrivilege("daemonish", "administrator"); }},
      {"Rename away", [&] { return users_->Rename("daemonish", "dan"); }},
      {"Rename onto", [&] { return users_->Rename("alice", "daemonish"); }},
      {"ForceRename onto", [&] { return users_->ForceRename("alice", "root", "{}-{}", 999); }},
      {"Logout", [&] { return users_->Logout("daemonish"); }},
  };
  for (const auto& [what, call] : calls) {
    auto st = call();
    ASSERT_FALSE(st) << what;
    EXPECT_TRUE(core::Is(st.error(), user::kErrSystemAccount)) << what << ": " << st.error().Message();
  }
  EXPECT_EQ(etcFile("passwd") + etcFile("group") + etcFile("shadow") + etcFile("gshadow"), before);
  EXPECT_FALSE(session.Ended(std::chrono::milliseconds(0))) << "the system account's session was ended";
}

// Running processes keep the groups they started with: after a demotion, the account's
// processes that still carry the administrators group end; its others and other accounts'
// processes stay. An account that already is no administrator changes nothing, and the
// process table is not searched for it on every sync.
TEST_F(LinuxAccountsTest, DemotedAccountsProcessesDoNotKeepTheGroup) {
  fakes::UserProcess admin(root_.path(), 1000, 50, {50, 27});
  fakes::UserProcess plain(root_.path(), 1000, 50, {50});
  fakes::UserProcess other(root_.path(), 1001, 50, {50, 27});
  ASSERT_TRUE(admin.Started() && plain.Started() && other.Started());

  ASSERT_TRUE(users_->SetPrivilege("alice", "general"));

  EXPECT_TRUE(admin.Ended());
  EXPECT_FALSE(plain.Ended(std::chrono::milliseconds(0)));
  EXPECT_FALSE(other.Ended(std::chrono::milliseconds(0)));

  // Started with the group by other means after the demotion (as with the group's password).
  fakes::UserProcess later(root_.path(), 1000, 50, {50, 27});
  ASSERT_TRUE(later.Started());
  db::UserCtx u;
  u.Username = "alice";
  u.DisplayName = "Alice Archer";
  u.Privilege = "general";
  u.UserStatus = "Active";
  ASSERT_TRUE(users_->SetPrivilege("alice", "general"));
  ASSERT_TRUE(users_->Modify(u));
  EXPECT_FALSE(later.Ended(std::chrono::milliseconds(0))) << "a sync without a demotion ended a process";
}

// The account tools refuse to rename an account that has processes: the rename waits a
// bounded time for them, and a stop request ends the wait.
TEST_F(LinuxAccountsTest, RenameWaitsForTheAccountsProcesses) {
  auto withWait = [&](std::chrono::milliseconds wait, std::stop_token stop = {}) {
    platform::AccountsOptions o{root_.path(), kToolLimit};
    o.processWait = wait;
    o.stop = std::move(stop);
    return std::make_unique<user::UserPlatform>(platform::NewSystemAccounts(o));
  };
  const std::string before = etcFile("passwd");
  {
    fakes::UserProcess lingering(root_.path(), 1001, 50, {50});
    auto st = withWait(std::chrono::milliseconds(300))->Rename("bob", "robert");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("bob still has 1 running process(es) after 300ms"));

    std::stop_source stop;
    stop.request_stop();
    st = withWait(std::chrono::minutes(10), stop.get_token())->Rename("bob", "robert");
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), core::kServiceAborted)) << st.error().Message();
    EXPECT_EQ(etcFile("passwd"), before);

    // The process ends while the rename waits.
    std::thread ender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      lingering.Kill();
    });
    st = withWait(std::chrono::minutes(1))->Rename("bob", "robert");
    ender.join();
    EXPECT_TRUE(st) << st.error().Message();
  }
  EXPECT_EQ(users_->IsExists("robert"), true);
}

TEST(AccountTexts, SafeNames) {
  for (const char* ok : {"alice", "carol-1", "j.doe", "élodie", "bob$", "a b"}) {
    EXPECT_TRUE(platform::IsSafeAccountName(ok)) << ok;
  }
  for (const char* bad : {"", "-alice", "--prefix", "a:b", "a,b", "a/b", "a\\b", "a\tb", "a\x7f", ".", ".."}) {
    EXPECT_FALSE(platform::IsSafeAccountName(bad)) << bad;
  }
}

TEST(AccountTexts, LoginDefsRange) {
  auto r = platform::ParseLoginDefs("# UID_MIN 5\nUID_MIN\t\t 500\nUID_MAX 29999\nSYS_UID_MIN 100\n");
  EXPECT_EQ(r.min, 500);
  EXPECT_EQ(r.max, 29999);
  auto d = platform::ParseLoginDefs("UID_MIN abc\nUID_MAX\n");
  EXPECT_EQ(d.min, 1000);
  EXPECT_EQ(d.max, 60000);
}

TEST(AccountTexts, SessionListing) {
  auto s = platform::ParseSessionList(
      "     3 1000 alice seat0 tty2\n"
      "c12 1001 bob        \n"
      "\n"
      "No sessions.\n"
      "  7 0 root - pts/1 active no -\n");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].id, "3");
  EXPECT_EQ(s[0].userName, "alice");
  EXPECT_EQ(s[1].id, "c12");
  EXPECT_EQ(s[2].userName, "root");
}

TEST(AccountTool, RunsWithoutAShell) {
  auto run = platform::RunTool("/bin/echo", {"$(id)", ";", "`x`", "*"}, kToolLimit);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_EQ(run->output, "$(id) ; `x` *\n");

  run = platform::RunTool("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, kToolLimit);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitCode, 3);
  EXPECT_EQ(run->output, "out\nerr\n");

  EXPECT_FALSE(platform::RunTool("/nonexistent/tool", {}, kToolLimit));
}

TEST(AccountTool, IsKilledAtItsTimeLimit) {
  // The child keeps the output open in a grandchild too; the whole group is killed.
  auto run = platform::RunTool("/bin/sh", {"-c", "sleep 300 & sleep 300"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().Message(), HasSubstr("did not finish within 200ms"));
}

}  // namespace
