#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_accounts.hpp"
#include "fakes/temp_dir.hpp"
#include "logger/logger.hpp"
#include "quit_manager/quit_manager.hpp"
#include "user/user.hpp"
#include "utils/service_stop.hpp"
#include "utils/system_lock.hpp"

namespace {

namespace fs = std::filesystem;
using Op = fakes::FakeAccounts::Op;

class QuitManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user::ResetForTest();  // SyncCritical's lock file in this test's data folder
    users.emplace();
    logger::ResetLogPathAndLogLevel((d / "log/service.log").string(), (d / "log/component.debug").string());
  }
  void TearDown() override {
    logger::ResetForTest();
    users.reset();
    utils::ResetServiceStopForTest();
  }

  fakes::FakeAccounts& accounts() { return users->accounts(); }
  void Admin(const std::string& name, bool enabled) {
    accounts().AddAccount(name, "", !enabled);
    accounts().AddToGroup("Administrators", name);
  }
  void User(const std::string& name, bool enabled) {
    accounts().AddAccount(name, "", !enabled);
    accounts().AddToGroup("Users", name);
  }
  bool Enabled(const std::string& name) { return !accounts().Disabled(name); }
  bool Logged(const std::string& s) const {
    return fakes::ReadText(d / "log/service.log").find(s) != std::string::npos;
  }

  fakes::DataFolder d;
  std::optional<fakes::ScopedFakeUsers> users;
};

TEST_F(QuitManagerTest, TrackRecordsTheBuiltInAccountOnce) {
  Admin("Administrator", true);
  ASSERT_TRUE(quit_manager::Track());
  EXPECT_EQ(d.Read("quit_manager"), R"({"user_map":{"Administrator":{"enabled":true}}})");
  EXPECT_TRUE(fakes::OwnerOnlyMode(d / "quit_manager"));

  // Later approvals keep the first recorded state.
  ASSERT_TRUE(accounts().SetAccountDisabled("Administrator", true));
  ASSERT_TRUE(quit_manager::Track());
  EXPECT_EQ(d.Read("quit_manager"), R"({"user_map":{"Administrator":{"enabled":true}}})");
}

TEST_F(QuitManagerTest, TrackLeavesOutMissingOrUnreadableAccounts) {
  ASSERT_TRUE(quit_manager::Track());
  EXPECT_EQ(d.Read("quit_manager"), R"({"user_map":{}})");
  EXPECT_TRUE(Logged("quit_manager track for Administrator not exists"));

  fs::remove(d / "quit_manager");
  Admin("Administrator", true);
  accounts().FailOn(Op::kGetAccount, core::Error("5"), "Administrator");
  ASSERT_TRUE(quit_manager::Track());
  EXPECT_EQ(d.Read("quit_manager"), R"({"user_map":{}})");
  EXPECT_TRUE(Logged("user.IsExists failed"));
}

TEST_F(QuitManagerTest, AnEnabledAdminIsLeftAlone) {
  Admin("velkornaccount", true);
  Admin("alice", true);
  Admin("bob", false);
  Admin("Administrator", false);
  d.Write("quit_manager", R"({"user_map":{"Administrator":{"enabled":true}}})");

  quit_manager::DoQuit();
  EXPECT_TRUE(Logged("DoQuit: There's an enabled admin (alice), skip"));
  EXPECT_FALSE(Enabled("bob"));
  EXPECT_FALSE(Enabled("Administrator"));
  EXPECT_EQ(accounts().Calls(Op::kSetAccountDisabled), 0);
}

TEST_F(QuitManagerTest, WithoutAnEnabledAdminAdminsAreReEnabledAndTrackedStateRestored) {
  Admin("VelkornAccount", true);  // the service account, in another letter case
  Admin("Administrator", false);
  ASSERT_TRUE(quit_manager::Track());
  Admin("carol", false);
  Admin("dave", false);
  User("erin", false);

  quit_manager::DoQuit();
  EXPECT_TRUE(Logged("DoQuit: There's no enabled admin, do quit"));
  EXPECT_TRUE(Enabled("carol"));
  EXPECT_TRUE(Enabled("dave"));
  EXPECT_TRUE(Enabled("VelkornAccount"));
  EXPECT_FALSE(Enabled("erin"));  // not an administrator
  // Re-enabled with the others, then set back to its recorded state.
  EXPECT_TRUE(Logged("enableAdmins: re-enable Administrator"));
  EXPECT_TRUE(Logged("DoQuitRecover for Administrator, {false}"));
  EXPECT_FALSE(Enabled("Administrator"));
}

TEST_F(QuitManagerTest, WithoutTrackedFileAdminsAreStillReEnabled) {
  Admin("velkornaccount", true);
  Admin("Administrator", false);
  Admin("carol", false);

  quit_manager::DoQuit();
  EXPECT_TRUE(Enabled("carol"));
  EXPECT_TRUE(Enabled("Administrator"));
  EXPECT_TRUE(Logged("recoverTracked: ReadFileToStruct failed"));
}

TEST_F(QuitManagerTest, AccountFailuresSkipOnlyThatAccount) {
  Admin("velkornaccount", true);
  Admin("carol", false);
  Admin("dave", false);
  Admin("frank", false);
  Admin("Administrator", false);
  // The file may name accounts the agent never tracks; only tracked ones are restored.
  d.Write("quit_manager", R"({"user_map":{"Administrator":{"enabled":false},"frank":{"enabled":false}}})");
  accounts().FailOn(Op::kLocalGroupsOf, core::Error("5"), "carol");
  accounts().FailOn(Op::kSetAccountDisabled, core::Error("5"), "dave");

  quit_manager::DoQuit();
  EXPECT_TRUE(Logged("enableAdmins: IsUserInAdminGroup for carol failed"));
  EXPECT_TRUE(Logged("enableAdmins: SetEnabled for dave failed"));
  EXPECT_FALSE(Enabled("carol"));
  EXPECT_FALSE(Enabled("dave"));
  EXPECT_TRUE(Enabled("frank"));
  EXPECT_FALSE(Enabled("Administrator"));
}

TEST_F(QuitManagerTest, LockNotTakenChangesNothing) {
  Admin("velkornaccount", true);
  Admin("carol", false);
  // Another process holds the account lock, and the service is stopping.
  auto other = utils::NewSystemLock(user::kSyncCriticalName);
  ASSERT_TRUE(other->Lock());
  utils::FireServiceStop();

  quit_manager::DoQuit();
  EXPECT_TRUE(Logged("lock user.SyncCritical, service aborted"));
  EXPECT_FALSE(Enabled("carol"));
  EXPECT_EQ(accounts().Calls(Op::kListAccounts), 0);
  ASSERT_TRUE(other->Unlock());

  // Once free, the lock is taken and given back.
  utils::ResetServiceStopForTest();
  quit_manager::DoQuit();
  EXPECT_TRUE(Enabled("carol"));
  ASSERT_TRUE(other->TryLock(std::chrono::seconds(5)));
  ASSERT_TRUE(other->Unlock());
}

}  // namespace
