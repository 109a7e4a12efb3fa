// The account logic on the in-memory platform with Windows semantics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_accounts.hpp"
#include "fakes/temp_dir.hpp"
#include "user/user.hpp"

namespace {

using fakes::FakeAccounts;
using Op = FakeAccounts::Op;
using ::testing::ElementsAre;
using ::testing::Pair;

// Tests seed the in-memory accounts through fake() and then act through users(), so the code under
// test is reached by the same process-wide accessor the agent uses. users_ binds that accessor to
// the fake for the length of one test, which keeps accounts, sessions and injected failures from
// passing to the next.
class UserPlatformTest : public ::testing::Test {
 protected:
  FakeAccounts& fake() { return users_.accounts(); }
  // Looked up again on each call, so a test that rebinds halfway talks to whatever is bound at
  // that moment.
  user::UserInterface& users() { return *user::Default(); }

  fakes::ScopedFakeUsers users_;
};

// "zed" stays first although it sorts last, so the list is neither sorted nor filtered: the two
// disabled accounts are in it as well.
TEST_F(UserPlatformTest, ListGivesEveryAccountInSystemOrder) {
  fake().AddAccount("zed");
  fake().AddAccount("Guest", "", true);
  fake().AddAccount("Administrator", "", true);
  auto names = users().List();
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("zed", "Guest", "Administrator"));

  // The injected text "5" does not appear in the result; List puts its own fixed message in its
  // place.
  fake().FailOn(Op::kListAccounts, core::Error("5"));
  auto failed = users().List();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "error fetching user entry");
}

// The three look-ups ignore or honour an unknown name differently: IsExists answers false, while
// GetEnabled has no value to give and returns an error.
TEST_F(UserPlatformTest, ExistsEnabledAndDisplayName) {
  fake().AddAccount("alice", "Alice Archer");
  fake().AddAccount("bob", "", true);

  EXPECT_EQ(users().IsExists("ALICE"), true);
  EXPECT_EQ(users().IsExists("nobody"), false);  // unknown is false, not an error
  EXPECT_EQ(users().GetEnabled("alice"), true);
  EXPECT_EQ(users().GetEnabled("bob"), false);
  EXPECT_EQ(users().GetDisplayName("alice"), "Alice Archer");

  auto unknown = users().GetEnabled("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unable to get data structure");

  // The account name as third argument limits the failure to calls about that account. IsExists
  // must pass the error on here, because answering false would make an unreachable system look
  // like a missing user.
  fake().FailOn(Op::kGetAccount, core::Error("53"), "alice");
  auto failed = users().IsExists("alice");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "53");

  // The length 5 is given explicitly because a view made from the literal alone would stop at the
  // NUL and ask for "al". A name with an embedded NUL must be refused, not cut short.
  auto nul = users().IsExists(std::string_view("al\0ce", 5));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "unable to encode username to UTF16");
}

TEST_F(UserPlatformTest, SetEnabledFlipsOnlyTheDisabledFlag) {
  fake().AddAccount("alice");
  ASSERT_TRUE(users().SetEnabled("alice", false));
  EXPECT_TRUE(fake().Disabled("alice"));
  ASSERT_TRUE(users().SetEnabled("alice", true));
  EXPECT_FALSE(fake().Disabled("alice"));

  EXPECT_FALSE(users().SetEnabled("nobody", true));
  // Without an account name the failure applies to whichever account is addressed, so it is set
  // only after the calls that have to succeed.
  fake().FailOn(Op::kSetAccountDisabled, core::Error("5"));
  auto failed = users().SetEnabled("alice", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Unable to process. 5");
}

// Membership is followed through groups inside groups: "nested" is in Tier2, Tier2 is in Helpdesk,
// and Helpdesk is in Administrators. A look at the direct members alone would find only "direct"
// and report "nested" as "general".
TEST_F(UserPlatformTest, PrivilegeCountsNestedAdministrators) {
  fake().AddAccount("direct");
  fake().AddAccount("nested");
  fake().AddAccount("plain");
  fake().AddAccount("loner");
  fake().AddGroup("Helpdesk");
  fake().AddGroup("Tier2");
  fake().AddToGroup("Administrators", "direct");
  fake().AddToGroup("Administrators", "Helpdesk");
  fake().AddToGroup("Helpdesk", "Tier2");
  fake().AddToGroup("Tier2", "nested");
  fake().AddToGroup("Users", "plain");

  EXPECT_EQ(users().GetPrivilege("direct"), "administrator");
  EXPECT_EQ(users().GetPrivilege("nested"), "administrator");
  EXPECT_EQ(users().GetPrivilege("plain"), "general");
  // An account in no group at all is "general" too; the word does not prove membership of the
  // users group.
  EXPECT_EQ(users().GetPrivilege("loner"), "general");
  EXPECT_EQ(users().IsUserInAdminGroup("nested"), true);
  EXPECT_EQ(users().IsUserInAdminGroup("plain"), false);

  // An unknown account is an error and not "general", so a caller cannot mistake a missing user
  // for an ordinary one.
  auto unknown = users().GetPrivilege("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "error fetching user entry");
}

// One row of the table below: the privilege word to set, the memberships before the call and those
// expected after it.
struct PrivilegeCase {
  const char* word;
  bool startAdmin;
  bool startUser;
  bool endAdmin;
  bool endUser;
};

// In each row the account ends in exactly one of the two groups, whatever it started with. The row
// for "local_admin" starts in both and must lose the administrators group, although the word
// sounds like a privileged one.
TEST_F(UserPlatformTest, SetPrivilegeMovesBetweenTheTwoGroups) {
  const PrivilegeCase cases[] = {
      {"administrator", false, true, true, false},
      {"administrator", true, false, true, false},   // already a member: still success
      {"administrator", false, false, true, false},  // in neither group
      {"general", true, false, false, true},
      {"general", false, false, false, true},  // in neither group: removal of a non-member is fine
      {"sudo", true, false, false, true},      // every other word means the users group
      {"local_admin", true, true, false, true},
      {"", false, true, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets its own account, "u0" to "u7", so the memberships left by one row cannot
    // change the outcome of the next.
    const std::string name = "u" + std::to_string(n++);
    fake().AddAccount(name);
    if (c.startAdmin) fake().AddToGroup("Administrators", name);
    if (c.startUser) fake().AddToGroup("Users", name);
    ASSERT_TRUE(users().SetPrivilege(name, c.word)) << c.word;
    EXPECT_EQ(fake().IsMember("Administrators", name), c.endAdmin) << c.word;
    EXPECT_EQ(fake().IsMember("Users", name), c.endUser) << c.word;
  }
}

// SetPrivilege first removes the account from the group it should leave and then adds it to the
// other. The failures injected here show that order: a failed removal prevents the addition, while
// a failed addition comes too late to keep the old membership.
TEST_F(UserPlatformTest, SetPrivilegeStopsAtTheFirstFailure) {
  fake().AddAccount("alice");
  fake().AddToGroup("Users", "alice");

  fake().FailOn(Op::kDeleteGroupMember, core::Error("87"));
  auto st = users().SetPrivilege("alice", "administrator");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to process. 87");
  // No addition was tried, so an account whose removal failed keeps its old group and does not end
  // up in both.
  EXPECT_EQ(fake().Calls(Op::kAddGroupMember), 0);
  EXPECT_TRUE(fake().IsMember("Users", "alice"));

  // A failed addition after a removal leaves the account in neither group.
  fake().ClearFailures();
  // The removal has to work this time to reach the addition, which is why the earlier failure is
  // cleared first.
  fake().FailOn(Op::kAddGroupMember, core::Error("87"));
  ASSERT_FALSE(users().SetPrivilege("alice", "administrator"));
  EXPECT_FALSE(fake().IsMember("Users", "alice"));
  EXPECT_FALSE(fake().IsMember("Administrators", "alice"));

  fake().ClearFailures();
  // The computer name is needed even for an account that is in neither group by now. Its error is
  // wrapped twice, which is why the message repeats itself around "boom".
  fake().FailOn(Op::kComputerName, core::Error("boom"));
  st = users().SetPrivilege("alice", "general");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Unable to get computer name (unable to get computer name (boom))");
}

TEST_F(UserPlatformTest, LocalisedGroupNamesAreLearntAtStart) {
  fake().LocaliseGroups("Administratoren", "Benutzer");
  // The group names are read when the platform is bound, not on each call, so the rebind has to
  // follow the change of names.
  users_.Rebind();
  EXPECT_EQ(users_.platform().AdminsGroupName(), "Administratoren");
  fake().AddAccount("alice");
  ASSERT_TRUE(users().SetPrivilege("alice", "administrator"));
  EXPECT_TRUE(fake().IsMember("Administratoren", "alice"));
  EXPECT_EQ(users().GetPrivilege("alice"), "administrator");

  // A failed look-up keeps the default name, which the system does not know.
  fake().FailOn(Op::kAdminsGroupName, core::Error("1332"));
  // The two names are looked up separately: the failed look-up falls back to "Administrators",
  // while the users group still gets its localised name.
  users_.Rebind();
  EXPECT_EQ(users_.platform().AdminsGroupName(), "Administrators");
  EXPECT_EQ(users_.platform().UsersGroupName(), "Benutzer");
  // alice is still a member of "Administratoren", but the check now asks about "Administrators",
  // so the answer changes without any change of membership.
  EXPECT_EQ(users().GetPrivilege("alice"), "general");
}

// One Modify call carries the display name, the group and the enabled state. The test runs it
// three times on the same account, each run starting from what the last one left.
TEST_F(UserPlatformTest, ModifyAppliesNameGroupAndState) {
  fake().AddAccount("alice", "old");
  fake().AddToGroup("Users", "alice");
  db::UserCtx u;
  u.Username = "alice";
  u.DisplayName = "Alice Archer";
  u.Privilege = "administrator";
  u.UserStatus = "Disabled";
  ASSERT_TRUE(users().Modify(u));
  EXPECT_EQ(fake().FullName("alice"), "Alice Archer");
  EXPECT_TRUE(fake().IsMember("Administrators", "alice"));
  EXPECT_TRUE(fake().Disabled("alice"));

  u.UserStatus = "Locked";  // anything but "Disabled" is enabled
  u.Privilege = "general";
  ASSERT_TRUE(users().Modify(u));
  EXPECT_FALSE(fake().Disabled("alice"));
  EXPECT_TRUE(fake().IsMember("Users", "alice"));

  // The previous call left the account enabled, so finding it disabled at the end proves that the
  // state step ran after the name step had failed.
  fake().FailOn(Op::kSetFullName, core::Error("2221"));
  u.UserStatus = "Disabled";
  auto st = users().Modify(u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "SetDisplayName procNetUserSetInfo.Call failed, 2221");
  // The first failure is the result, but the later steps are still made: a user the
  // directory disabled never stays enabled because an earlier step failed.
  EXPECT_TRUE(fake().Disabled("alice"));
}

// Five sessions are open, three of them for alice. The one without a user must neither match nor
// end the search, and bob's must survive.
TEST_F(UserPlatformTest, LogoutEndsEveryMatchingSession) {
  fake().AddAccount("alice");
  fake().AddAccount("bob");
  fake().AddAccount("carol");
  fake().SignIn("");  // a session without a user
  fake().SignIn("alice");  // console
  fake().SignIn("bob");
  fake().SignIn("alice");  // ssh
  fake().SignIn("alice");  // desktop

  // The name is given in another case than the sessions carry, so matching has to ignore case.
  ASSERT_TRUE(users().Logout("ALICE"));
  EXPECT_THAT(fake().SignedOut(), ElementsAre("alice", "alice", "alice"));
  EXPECT_FALSE(fake().HasSession("alice"));
  EXPECT_TRUE(fake().HasSession("bob"));

  // With no session left the result is a distinct error that callers can test for, and the count
  // of three log-offs from the first call stays as it was.
  auto again = users().LogoutWithoutCheck("alice");
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), user::kErrUserAlreadyLoggedOut));
  EXPECT_EQ(fake().Calls(Op::kEndSession), 3);  // no log-off was attempted

  // A session that cannot be ended does not keep the others open; the failure is reported.
  fake().SignIn("carol");
  fake().SignIn("carol");
  // The failure is tied to bob, whose session from the first part is still open; carol's two
  // sessions can therefore end normally under the same injected failure.
  fake().FailOn(Op::kEndSession, core::Error("Access is denied."), "bob");
  auto failed = users().Logout("bob");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Logout user failed (Access is denied.)");
  ASSERT_TRUE(users().Logout("carol"));
  EXPECT_FALSE(fake().HasSession("carol"));
  // An error from listing the sessions is returned unwrapped, unlike one from ending a session,
  // which gets the "Logout user failed" prefix.
  fake().FailOn(Op::kListSessions, core::Error("The RPC server is unavailable."));
  EXPECT_EQ(users().Logout("bob").error().Message(), "The RPC server is unavailable.");
}

TEST_F(UserPlatformTest, RenameReportsATakenName) {
  fake().AddAccount("alice");
  fake().AddAccount("bob");
  // "BOB" collides with "bob" because names are compared without regard to case. The same
  // comparison must not make an account collide with itself when only its case changes.
  auto st = users().Rename("alice", "BOB");
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), user::kErrUserExistsWhileRename));
  ASSERT_TRUE(users().Rename("alice", "Alice"));  // a change of case is no conflict
  fake().FailOn(Op::kRenameAccount, core::Error("2245"));
  EXPECT_EQ(users().Rename("Alice", "carol").error().Message(), "Rename procNetUserSetInfo.Call failed, 2245");
}

// ForceRename frees the wanted name by signing out its holder and giving the holder a numbered
// name. Numbers are tried upwards from 1: "bob-1" is taken here, so bob becomes "bob-2", and only
// then does alice become "bob".
TEST_F(UserPlatformTest, ForceRenameMovesTheHolderToTheNextFreeNumber) {
  fake().AddAccount("alice");
  fake().AddAccount("bob");
  fake().AddAccount("bob-1");
  fake().AddToGroup("Administrators", "bob");
  fake().SignIn("bob");

  ASSERT_TRUE(users().ForceRename("alice", "bob", "{}-{}", 999));
  EXPECT_THAT(fake().SignedOut(), ElementsAre("bob"));
  // The order matters: renaming alice first would run into the name that bob still holds.
  EXPECT_THAT(fake().Renames(), ElementsAre(Pair("bob", "bob-2"), Pair("alice", "bob")));
  // Renaming keeps an account's place in the list, so the first entry is the former alice and the
  // second the former bob.
  EXPECT_THAT(fake().Names(), ElementsAre("bob", "bob-2", "bob-1"));
  // The holder keeps its memberships under its new name.
  EXPECT_TRUE(fake().IsMember("Administrators", "bob-2"));
  // The new "bob" must not inherit administrator rights from the account that had the name before.
  EXPECT_FALSE(fake().IsMember("Administrators", "bob"));
}

TEST_F(UserPlatformTest, ForceRenameWithoutConflictOnlyRenames) {
  fake().AddAccount("alice");
  ASSERT_TRUE(users().ForceRename("alice", "carol", "{}-{}", 999));
  EXPECT_THAT(fake().Renames(), ElementsAre(Pair("alice", "carol")));
  // With the name free there is nobody to sign out, so the sessions are not even listed.
  EXPECT_EQ(fake().Calls(Op::kListSessions), 0);
}

// The wanted name already has 20 characters, so a number can be added only by cutting the name.
// For 12 the suffix "-12" takes three places, which leaves the 17 characters up to "q" and again
// gives 20.
TEST_F(UserPlatformTest, ForceRenameShortensLongConflictNames) {
  fake().AddAccount("alice");
  fake().AddAccount("abcdefghijklmnopqrst");
  // The names to occupy come from the same function ForceRename relies on, so numbers 1 to 11 are
  // taken in their shortened form and 12 is the first free one.
  for (int i = 1; i <= 11; ++i) fake().AddAccount(*user::NameForRename("{}-{}", "abcdefghijklmnopqrst", i));
  ASSERT_TRUE(users().ForceRename("alice", "abcdefghijklmnopqrst", "{}-{}", 999));
  EXPECT_TRUE(fake().Exists("abcdefghijklmnopq-12"));
  EXPECT_TRUE(fake().Exists("abcdefghijklmnopqrst"));
  EXPECT_FALSE(fake().Exists("alice"));
}

TEST_F(UserPlatformTest, ForceRenameGivesUpWhenEveryNumberIsTaken) {
  fake().AddAccount("alice");
  fake().AddAccount("bob");
  fake().AddAccount("bob-1");
  fake().AddAccount("bob-2");
  // The last argument is the highest number tried: with a limit of 2, "bob-1" and "bob-2" are both
  // taken and the search ends with the taken-name error.
  auto st = users().ForceRename("alice", "bob", "{}-{}", 2);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), user::kErrUserExistsWhileRename));
  EXPECT_TRUE(fake().Exists("alice"));
  EXPECT_TRUE(fake().Exists("bob"));
}

// Sign-out comes before any rename, so when it fails both accounts still have their names.
TEST_F(UserPlatformTest, ForceRenameStopsWhenTheHolderCannotBeSignedOut) {
  fake().AddAccount("alice");
  fake().AddAccount("bob");
  fake().SignIn("bob");
  fake().FailOn(Op::kEndSession, core::Error("Access is denied."));
  auto st = users().ForceRename("alice", "bob", "{}-{}", 999);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Logout user failed (Access is denied.)");
  EXPECT_TRUE(fake().Renames().empty());

  // Another failure while moving the holder aside is returned as it is.
  fake().ClearFailures();
  // Naming bob makes only the holder's rename fail. His session ends normally now that the earlier
  // failure is cleared, so this error comes from the step after sign-out.
  fake().FailOn(Op::kRenameAccount, core::Error("5"), "bob");
  st = users().ForceRename("alice", "bob", "{}-{}", 999);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Rename procNetUserSetInfo.Call failed, 5");
}

// Default() can be bound to a given platform, bound for a scope, or reset so that the next call
// builds one itself. The three ways are tried in turn, and the temporary accounts root stands
// ready for the platform built at the end.
TEST(UserDefault, TestsRebindAndResetTheProcessWideInterface) {
  fakes::TempDir accountsRoot;
  fakes::ScopedEnv env("ORBIX_ACCOUNTS_ROOT", accountsRoot.path().string());
  auto first = std::make_shared<fakes::FakeAccounts>();
  auto bound = std::make_shared<user::UserPlatform>(first);
  user::SetDefaultForTest(bound);
  EXPECT_EQ(user::Default(), bound);
  user::ResetForTest();
  {
    fakes::ScopedFakeUsers scoped;
    EXPECT_EQ(user::Default().get(), &scoped.platform());
  }
  EXPECT_NE(user::Default(), bound);  // reset: the next use builds the machine's platform
  // Drops the platform built under the temporary root, so no later test gets it once the folder is
  // gone.
  user::ResetForTest();
}

TEST(UserSyncCritical, OneHolderAtATimeUnderTheDataFolder) {
  fakes::DataFolder d;
  user::ResetForTest();
  auto lock = user::SyncCritical();
  // Both calls must give the same lock object, so that all users of it in this process compete for
  // one lock.
  EXPECT_EQ(lock, user::SyncCritical());
  ASSERT_TRUE(utils::EnterCritical(*lock, user::kSyncCriticalWait));
  EXPECT_TRUE(std::filesystem::exists(d / "OrbixIdentityAgentUserSync"));

  // Another lock on the same file, as another process of the agent would hold.
  utils::SystemLock other(d / "OrbixIdentityAgentUserSync");
  auto busy = other.TryLock(std::chrono::milliseconds(100));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(core::Is(busy.error(), core::kFileLockLocked));

  // The second lock can be taken only after this release; the same attempt failed as locked a
  // moment before.
  ASSERT_TRUE(utils::LeaveCritical(*lock));
  ASSERT_TRUE(other.TryLock(std::chrono::seconds(5)));
  ASSERT_TRUE(other.Unlock());
  user::ResetForTest();
}

}  // namespace
