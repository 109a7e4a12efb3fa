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

// The built-in administrator is found by what it is, whatever it is called, and an ordinary
// account that has taken the name "Administrator" is never recorded in its place.
TEST_F(QuitManagerTest, TrackRecordsTheBuiltInAdministratorOnceUnderAnyName) {
  struct Case {
    std::string builtinName;
    bool enabled;
    bool ordinaryAdministrator;  // an ordinary enabled account called "Administrator" too
  };
  const std::vector<Case> cases = {
      {"Administrator", true, false},
      {"Administrator", false, false},
      {"J\u00e4rjestelm\u00e4nvalvoja", false, true},
      {"J\u00e4rjestelm\u00e4nvalvoja", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.builtinName + (c.enabled ? " enabled" : " disabled"));
    users.emplace();
    fs::remove(d / "quit_manager");
    accounts().AddBuiltinAdministrator(c.builtinName, !c.enabled);
    if (c.ordinaryAdministrator) Admin("Administrator", !c.enabled);
    const std::string want = std::string(R"({"user_map":{"Administrator":{"enabled":)") + (c.enabled ? "true" : "false") + "}}}";
    ASSERT_TRUE(quit_manager::Track());
    EXPECT_EQ(d.Read("quit_manager"), want);
    EXPECT_TRUE(fakes::OwnerOnlyMode(d / "quit_manager"));

    // Later approvals keep the first recorded state.
    ASSERT_TRUE(accounts().SetBuiltinAdministratorDisabled(c.enabled));
    ASSERT_TRUE(quit_manager::Track());
    EXPECT_EQ(d.Read("quit_manager"), want);
  }
}

TEST_F(QuitManagerTest, TrackLeavesOutAMissingOrUnreadableBuiltInAdministrator) {
  // No built-in administrator (as on Linux); an ordinary account of that name is not it.
  Admin("Administrator", true);
  ASSERT_TRUE(quit_manager::Track());
  EXPECT_EQ(d.Read("quit_manager"), R"({"user_map":{}})");
  EXPECT_TRUE(Logged("quit_manager track for Administrator not exists"));

  fs::remove(d / "quit_manager");
  accounts().AddBuiltinAdministrator("Admin", false);
  accounts().FailOn(Op::kBuiltinAdministrator, core::Error("5"));
  ASSERT_TRUE(quit_manager::Track());
  EXPECT_EQ(d.Read("quit_manager"), R"({"user_map":{}})");
  EXPECT_TRUE(Logged("user.IsExists failed 5"));
}

// An enabled administrator other than the service account, the built-in one under any name
// included, means someone can still sign in: nothing is changed.
TEST_F(QuitManagerTest, AnEnabledAdminIsLeftAlone) {
  struct Case {
    std::string enabledAdmin;
    bool builtin;
  };
  for (const Case& c : std::vector<Case>{{"alice", false}, {"J\u00e4rjestelm\u00e4nvalvoja", true}, {"Administrator", true}}) {
    SCOPED_TRACE(c.enabledAdmin);
    users.emplace();
    d.Write("quit_manager", R"({"user_map":{"Administrator":{"enabled":false}}})");
    Admin("velkornaccount", true);
    Admin("bob", false);
    if (c.builtin) {
      accounts().AddBuiltinAdministrator(c.enabledAdmin, /*disabled=*/false);
    } else {
      Admin(c.enabledAdmin, true);
      accounts().AddBuiltinAdministrator("Administrator", /*disabled=*/true);
    }

    quit_manager::DoQuit();
    EXPECT_TRUE(Logged("DoQuit: There's an enabled admin (" + c.enabledAdmin + "), skip"));
    EXPECT_FALSE(Enabled("bob"));
    EXPECT_EQ(accounts().Calls(Op::kSetAccountDisabled), 0);
    EXPECT_EQ(accounts().Calls(Op::kSetBuiltinAdministratorDisabled), 0);
  }
}

TEST_F(QuitManagerTest, WithoutAnEnabledAdminAdminsAreReEnabledAndTheBuiltInOneRestored) {
  Admin("VelkornAccount", true);  // the service account, in another letter case
  accounts().AddBuiltinAdministrator("J\u00e4rjestelm\u00e4nvalvoja", true);
  ASSERT_TRUE(quit_manager::Track());
  Admin("carol", false);
  Admin("dave", false);
  Admin("Administrator", false);  // an ordinary account that took the usual name
  User("erin", false);

  quit_manager::DoQuit();
  EXPECT_TRUE(Logged("DoQuit: There's no enabled admin, do quit"));
  EXPECT_TRUE(Enabled("carol"));
  EXPECT_TRUE(Enabled("dave"));
  EXPECT_TRUE(Enabled("VelkornAccount"));
  EXPECT_TRUE(Enabled("Administrator")) << "the ordinary account is not the tracked one";
  EXPECT_FALSE(Enabled("erin"));  // not an administrator
  // Re-enabled with the others, then set back to its recorded state.
  EXPECT_TRUE(Logged("enableAdmins: re-enable J\u00e4rjestelm\u00e4nvalvoja"));
  EXPECT_TRUE(Logged("DoQuitRecover for Administrator, {false}"));
  EXPECT_FALSE(Enabled("J\u00e4rjestelm\u00e4nvalvoja"));
  EXPECT_EQ(accounts().Calls(Op::kSetBuiltinAdministratorDisabled), 2);
}

TEST_F(QuitManagerTest, WithoutTrackedFileAdminsAreStillReEnabled) {
  Admin("velkornaccount", true);
  accounts().AddBuiltinAdministrator("Administrator", true);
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
  accounts().AddBuiltinAdministrator("Administrator", true);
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

TEST_F(QuitManagerTest, BuiltInAdministratorFailuresSkipOnlyIt) {
  Admin("velkornaccount", true);
  Admin("carol", false);
  accounts().AddBuiltinAdministrator("Admin", /*disabled=*/false);
  d.Write("quit_manager", R"({"user_map":{"Administrator":{"enabled":true}}})");

  // Unreadable: it does not count, and the others are re-enabled.
  accounts().FailOn(Op::kBuiltinAdministrator, core::Error("5"));
  quit_manager::DoQuit();
  EXPECT_TRUE(Logged("enableAdmins: GetEnabled for Administrator failed, 5"));
  EXPECT_TRUE(Enabled("carol"));

  // Unchangeable: both changes are logged.
  accounts().ClearFailures();
  ASSERT_TRUE(accounts().SetAccountDisabled("carol", true));
  ASSERT_TRUE(accounts().SetBuiltinAdministratorDisabled(true));
  accounts().FailOn(Op::kSetBuiltinAdministratorDisabled, core::Error("5"));
  quit_manager::DoQuit();
  EXPECT_TRUE(Logged("enableAdmins: SetEnabled for Admin failed, 5"));
  EXPECT_TRUE(Logged("DoQuitRecover for Administrator, {true} failed 5"));
  EXPECT_TRUE(Enabled("carol"));
  EXPECT_FALSE(Enabled("Admin"));
}

// Where the system has no built-in administrator (Linux), a recorded state has nothing to go
// back to; an ordinary account called "Administrator" is treated as any other administrator.
TEST_F(QuitManagerTest, WithoutABuiltInAdministratorTheRecordRestoresNothing) {
  Admin("velkornaccount", true);
  Admin("Administrator", false);
  d.Write("quit_manager", R"({"user_map":{"Administrator":{"enabled":false}}})");

  quit_manager::DoQuit();
  EXPECT_TRUE(Enabled("Administrator"));
  EXPECT_TRUE(Logged("DoQuitRecover for Administrator, {false} failed"));
  EXPECT_EQ(accounts().Calls(Op::kSetAccountDisabled), 1);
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
