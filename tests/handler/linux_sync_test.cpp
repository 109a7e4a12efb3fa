// The user sync on the Linux account platform, over a folder of account files made with the
// shadow tools' --prefix: what the fake platform cannot show (system accounts, the comment
// field, primary groups, expiry dates, account ids that follow renames).
#include <gtest/gtest.h>

#include <ostream>

#include "fakes/account_root.hpp"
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
    platform_ = std::make_shared<user::UserPlatform>(
        platform::NewSystemAccounts(platform::AccountsOptions{AccountsRoot(), fakes::kAccountToolLimit}));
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

}  // namespace
