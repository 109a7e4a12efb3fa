// The user sync on the Linux account platform, over a folder of account files made with the
// shadow tools' --prefix: what the fake platform cannot show (system accounts, the comment
// field, primary groups, expiry dates, account ids that follow renames).
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <fstream>
#include <functional>
#include <map>
#include <ostream>

#include "db/connection.hpp"
#include "fakes/account_root.hpp"
#include "platform/linux/accounts_linux.hpp"
#include "sync_fixture.hpp"
#include "user/user_platform.hpp"

namespace {

using sync_test::Info;
using Names = std::vector<std::string>;

class LinuxSyncTest : public sync_test::SyncTest {
 protected:
  void SetUp() override {
    if (!fakes::HaveShadowPrefix()) GTEST_SKIP() << "needs root and useradd --prefix";
    machineBefore_ = fakes::MachineAccountFiles();
    // The agent's own account is a system account here, as an installation makes it.
    root_.emplace(AccountsRoot(), "velkornaccount:x:998:998::/nonexistent:/usr/sbin/nologin\n",
                  "velkornaccount:x:998:\n");
    SyncTest::SetUp();
    if (HasFatalFailure()) return;
    Bind(std::chrono::seconds(10));
  }

  // The sync's platform over the root, with this wait for an account's processes.
  void Bind(std::chrono::milliseconds processWait) {
    platform::AccountsOptions options{AccountsRoot(), fakes::kAccountToolLimit};
    options.processWait = processWait;
    platform_ = std::make_shared<user::UserPlatform>(platform::NewSystemAccounts(options));
    user::SetDefaultForTest(platform_);
  }

  void TearDown() override {
    SyncTest::TearDown();
    if (!machineBefore_.empty()) {
      EXPECT_EQ(fakes::MachineAccountFiles(), machineBefore_) << "the machine's /etc changed";
    }
  }

  void UserAdd(const std::vector<std::string>& args) { ASSERT_EQ(root_->UserAdd(args), ""); }

  void Apply(const protocol::UserInfos& answer) {
    auto dbUsers = db::VerifierDb().ListUsers();
    ASSERT_TRUE(dbUsers) << dbUsers.error().Message();
    handler::syncUsers(*dbUsers, answer);
  }

  static protocol::UserInfos Answer(std::vector<protocol::UserInfo> users, std::string idType = "ID") {
    protocol::UserInfos a;
    a.Users = std::move(users);
    a.IDType = std::move(idType);
    return a;
  }

  std::string VerifierName(const std::string& id) {
    auto row = db::VerifierDb().GetByUserID(id);
    return row ? row->Username : "(none: " + row.error().Message() + ")";
  }

  user::UserPlatform& users() { return *platform_; }
  fakes::AccountRoot& root() { return *root_; }

 private:
  std::string machineBefore_;
  std::optional<fakes::AccountRoot> root_;
  std::shared_ptr<user::UserPlatform> platform_;
};

// --- system accounts ---

struct SystemNameCase {
  const char* name;
  std::vector<protocol::UserInfo> stored;
  protocol::UserInfo record;  // the directory user that carries (or wants) the system name
  std::string idType;
};
void PrintTo(const SystemNameCase& c, std::ostream* os) { *os << c.name; }

class SystemAccountTest : public LinuxSyncTest, public ::testing::WithParamInterface<SystemNameCase> {};

TEST_P(SystemAccountTest, SystemAccountLinesStayByteForByte) {
  const auto& c = GetParam();
  UserAdd({"-u", "1000", "-c", "Alice Archer", "alice"});
  UserAdd({"-u", "1001", "-G", "users", "bob"});
  for (const auto& s : c.stored) Store(s);
  const std::string before = root().LinesWith("daemon");

  // Each answer also carries an ordinary user, whose change still happens.
  Apply(Answer({c.record, Info("u-bob", "bob", "general", "Disabled")}, c.idType));

  EXPECT_EQ(root().LinesWith("daemon"), before);
  EXPECT_TRUE(Logged("Directory user " + c.record.Username + " (" + c.record.UserID + ") refused"))
      << LogText();
  EXPECT_TRUE(Logged("daemon is a system account, out of the agent's reach"));
  EXPECT_EQ(users().GetEnabled("bob"), false);
  EXPECT_EQ(users().GetDisplayName("bob"), "Display bob");
  EXPECT_EQ(users().IsExists("alice"), true);
  EXPECT_EQ(users().GetDisplayName("alice"), "Alice Archer");
  // Nothing of the refused record is kept; an earlier row stays as it was.
  EXPECT_EQ(VerifierName(c.record.UserID), c.stored.empty() ? "(none: user not found)" : "alice");
  bool refusedWoken = false;
  for (const auto& w : Woken()) {
    if (w.username == c.record.Username) refusedWoken = w.forbidden;
  }
  EXPECT_TRUE(refusedWoken) << "a sign-in waiting for the name is refused";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemAccountTest,
    ::testing::Values(SystemNameCase{"RecordNamedAfterIt", {}, Info("u-daemon", "daemon", "administrator", "Disabled"), "ID"},
                      SystemNameCase{"RenameOntoIt",
                                     {Info("u-alice", "alice")},
                                     Info("u-alice", "daemon", "administrator", "Disabled"),
                                     "ID"},
                      SystemNameCase{"SignInByItsName", {}, Info("u-daemon", "Daemon", "general", "Disabled"), "Username"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- an answer that changes nothing costs nothing ---

struct SecondAnswerCase {
  const char* name;
  std::function<void(protocol::UserInfo&)> change;  // the second answer's record of alice
  bool writes;                                      // whether the second answer writes the databases
  std::uint64_t toolRuns;                           // account tools the second answer starts
};
void PrintTo(const SecondAnswerCase& c, std::ostream* os) { *os << c.name; }

class SecondAnswerTest : public LinuxSyncTest, public ::testing::WithParamInterface<SecondAnswerCase> {
 protected:
  std::string AccountFiles() {
    return root().File("passwd") + root().File("group") + root().File("shadow") + root().File("gshadow");
  }
  // The file change counter of a database's header (bytes 24 to 27), which every write
  // transaction on the file advances.
  std::string ChangeCounter(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string header(100, '\0');
    in.read(header.data(), static_cast<std::streamsize>(header.size()));
    return header.substr(24, 4);
  }
};

TEST_P(SecondAnswerTest, OnlyAChangeIsWrittenAndApplied) {
  const auto& c = GetParam();
  UserAdd({"-u", "1000", "-c", "Alice Archer,Room 1", "alice"});
  UserAdd({"-u", "1001", "-G", "users", "bob"});  // a user whose record never changes
  const auto alice = Info("u-alice", "alice");
  const auto bob = Info("u-bob", "bob");
  Apply(Answer({alice, bob}));  // adopts both accounts
  ASSERT_EQ(users().GetDisplayName("alice"), "Display alice");
  auto second = alice;
  c.change(second);
  const std::string files = AccountFiles();
  const std::string counter = ChangeCounter(d / "random.db");
  const auto journal = Journal();
  const auto writes = db::WriteTransactions();
  const auto runs = platform::ToolRunsStarted();

  Apply(Answer({second, bob}));

  EXPECT_EQ(platform::ToolRunsStarted() - runs, c.toolRuns);
  if (c.writes) {
    EXPECT_GT(db::WriteTransactions(), writes);
  } else {
    EXPECT_EQ(db::WriteTransactions(), writes) << "no write transaction";
    EXPECT_EQ(ChangeCounter(d / "random.db"), counter) << "random.db untouched";
    EXPECT_EQ(Journal(), journal);
  }
  if (c.toolRuns == 0) {
    EXPECT_EQ(AccountFiles(), files);
  }
  // After a restart the databases hold the second record, and the account is as it says.
  ReopenDatabases();
  auto row = db::VerifierDb().GetByUserID("u-alice");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(*row, sync_test::Ctx(second));
  auto random = db::RandomDb().GetUser("u-alice", "");
  ASSERT_TRUE(random) << random.error().Message();
  EXPECT_EQ(random->FullName, second.DisplayName);
  EXPECT_EQ(random->HashMeta, second.HashMeta);
  EXPECT_EQ(users().GetDisplayName("alice"), second.DisplayName);
  EXPECT_EQ(users().GetPrivilege("alice"), second.Privilege);
  EXPECT_EQ(users().GetEnabled("alice"), second.UserStatus != "Disabled");
  EXPECT_EQ(users().GetDisplayName("bob"), "Display bob");
  EXPECT_THAT(root().Line("passwd", "alice"), ::testing::HasSubstr(",Room 1:"));  // other comment fields stay
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondAnswerTest,
    ::testing::Values(
        SecondAnswerCase{"SameAnswer", [](protocol::UserInfo&) {}, false, 0},
        SecondAnswerCase{"NewVerifier", [](protocol::UserInfo& u) { u.SrpVerifier = "verifier-new"; }, true, 0},
        SecondAnswerCase{"NewSaltAndHashMeta",
                         [](protocol::UserInfo& u) {
                           u.SrpSalt = "salt-new";
                           u.HashMeta = "meta-new";
                         },
                         true, 0},
        SecondAnswerCase{"NewVersion", [](protocol::UserInfo& u) { u.Version = 8; }, true, 0},
        SecondAnswerCase{"NewFullName", [](protocol::UserInfo& u) { u.DisplayName = "Alice O'Hara, Jr."; }, true, 1},
        SecondAnswerCase{"NewFullNamePrivilegeAndStatus",
                         [](protocol::UserInfo& u) {
                           u.DisplayName = "Alice Ödegaard";
                           u.Privilege = "administrator";
                           u.UserStatus = "Disabled";
                         },
                         true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- renaming a signed-in account ---

TEST_F(LinuxSyncTest, RenameOfASignedInAccountWaitsForItsSessionToEnd) {
  UserAdd({"-u", "1000", "alice"});
  fakes::UserProcess shell(AccountsRoot(), 1000, 50, {50});
  ASSERT_TRUE(shell.Started());
  fakes::RecordSessions(AccountsRoot(), {{shell.Pid(), "alice"}});
  Store(Info("u-alice", "alice"));

  Apply(Answer({Info("u-alice", "alicia")}));

  EXPECT_TRUE(shell.Ended());
  EXPECT_THAT(root().Line("passwd", "alicia"), ::testing::StartsWith("alicia:x:1000:"));
  EXPECT_EQ(VerifierName("u-alice"), "alicia");
  EXPECT_EQ(Journal(), Names{"user_renamed alice alicia PC-1"});
}

TEST_F(LinuxSyncTest, RenameBlockedByAProcessIsRetriedByTheNextSync) {
  Bind(std::chrono::milliseconds(300));
  UserAdd({"-u", "1000", "alice"});
  fakes::UserProcess daemonized(AccountsRoot(), 1000, 50, {50});  // outside any session
  ASSERT_TRUE(daemonized.Started());
  Store(Info("u-alice", "alice"));
  auto info = Info("u-alice", "alicia");
  info.SrpVerifier = "verifier-new";

  Apply(Answer({info}));

  EXPECT_TRUE(Logged("Failed to rename user 'alice' to 'alicia'"));
  EXPECT_TRUE(Logged("alice still has 1 running process(es)"));
  EXPECT_THAT(root().Line("passwd", "alice"), ::testing::StartsWith("alice:x:1000:"));
  // Meanwhile the user signs in from the local record, which names the account as it is.
  auto local = db::RandomDb().GetUser("", "alice");
  ASSERT_TRUE(local) << local.error().Message();
  auto record = db::VerifierDb().GetByUserID(local->UserID);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Username, "alice");
  EXPECT_EQ(record->SrpVerifier, "verifier-new");
  // A sync before the process is gone keeps the user (its account exists).
  ASSERT_TRUE(handler::AgentSyncService().SyncUser(true));
  EXPECT_EQ(VerifierName("u-alice"), "alice");

  daemonized.Kill();
  Apply(Answer({info}));

  EXPECT_THAT(root().Line("passwd", "alicia"), ::testing::StartsWith("alicia:x:1000:"));
  EXPECT_EQ(VerifierName("u-alice"), "alicia");
  EXPECT_EQ(Journal(), Names{"user_renamed alice alicia PC-1"});
}

// --- one answer, users in turn ---

struct InTurnCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> answer;  // (id, name after); stored: A=x, B=y
  std::map<std::string, std::string> uidOf;                // final name -> uid of its account
  Names journal;
};
void PrintTo(const InTurnCase& c, std::ostream* os) { *os << c.name; }

class LinuxInTurnTest : public LinuxSyncTest, public ::testing::WithParamInterface<InTurnCase> {};

TEST_P(LinuxInTurnTest, EachUserKeepsItsUidHomeAndGroups) {
  const auto& c = GetParam();
  UserAdd({"-u", "1000", "-d", "/home/x", "x"});
  UserAdd({"-u", "1001", "-d", "/home/y", "-G", "nogroup", "y"});
  Store(Info("A", "x"));
  Store(Info("B", "y"));
  std::vector<protocol::UserInfo> infos;
  for (const auto& [id, name] : c.answer) infos.push_back(Info(id, name));

  Apply(Answer(infos));

  for (const auto& [name, uid] : c.uidOf) {
    EXPECT_THAT(root().Line("passwd", name), ::testing::StartsWith(name + ":x:" + uid + ":")) << name;
  }
  for (const auto& [id, name] : c.answer) {
    EXPECT_EQ(VerifierName(id), name);
    auto byName = db::RandomDb().GetUser("", name);
    ASSERT_TRUE(byName) << byName.error().Message();
    EXPECT_EQ(byName->UserID, id);
  }
  // B's account (uid 1001) keeps its home and its own group under its new name.
  const std::string bName = c.answer[0].first == "B" ? c.answer[0].second : c.answer[1].second;
  EXPECT_THAT(root().Line("passwd", bName), ::testing::HasSubstr(":/home/y:"));
  EXPECT_EQ(root().Line("group", "nogroup"), "nogroup:x:65534:" + bName);
  EXPECT_EQ(Journal(), c.journal);
  EXPECT_EQ(users().List().value().size(), 2u);  // no account was added or left behind
}

INSTANTIATE_TEST_SUITE_P(Cases, LinuxInTurnTest,
                         ::testing::Values(InTurnCase{"Chain",
                                                      {{"A", "y"}, {"B", "z"}},
                                                      {{"y", "1000"}, {"z", "1001"}},
                                                      {"user_renamed y z PC-1", "user_renamed x y PC-1"}},
                                           InTurnCase{"Swap",
                                                      {{"A", "y"}, {"B", "x"}},
                                                      {{"y", "1000"}, {"x", "1001"}},
                                                      {"user_renamed y x PC-1", "user_renamed x y PC-1"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
