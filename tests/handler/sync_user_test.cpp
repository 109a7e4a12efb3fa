// The preparation half: reconciling the databases with the local accounts, then querying the
// cloud (remote) or re-applying stored records (local).
#include <gtest/gtest.h>

#include "sync_fixture.hpp"
#include "utils/system_lock.hpp"

namespace {

using sync_test::Info;
using sync_test::SyncTest;

using FakeOp = fakes::FakeAccounts::Op;

// The channel check is non-fatal, so a message on another channel fails the test but is still
// decoded.
protocol::GetUsers Query(const fakes::FakeConversation::Sent& sent) {
  EXPECT_EQ(sent.channel, "user");
  return sent.As<protocol::GetUsers>();
}

// Flattens a query into (identifier, version) pairs in the order they were sent, so tests can
// compare the whole list at once. An absent Users list gives an empty result, the same as an empty
// list.
std::vector<std::pair<std::string, std::int64_t>> Entries(const protocol::GetUsers& q) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  if (q.Users) {
    for (const auto& e : *q.Users) out.emplace_back(e.ID, e.Version);
  }
  return out;
}

class SyncUserTest : public SyncTest {
 protected:
  // True asks for the local mode, which re-applies stored records; false queries the cloud.
  core::Status Sync(bool locally) { return handler::AgentSyncService().SyncUser(locally); }
};

TEST_F(SyncUserTest, DeletedAccountLeavesBothDatabasesAndIsNotQueried) {
  AddAccount("alice");
  Store(Info("u-alice", "alice"));
  Store(Info("u-bob", "bob"));  // bob's account was deleted on the machine

  ASSERT_TRUE(Sync(false));

  EXPECT_EQ(VerifierIDs(), std::vector<std::string>{"u-alice"});
  EXPECT_EQ(RandomIDs(), std::vector<std::string>{"u-alice"});
  auto sent = Sent();
  // Fatal, because sent[0] is read next. One message also shows that no second query by name
  // followed: the one account is already known by its identifier.
  ASSERT_EQ(sent.size(), 1u);
  auto q = Query(sent[0]);
  EXPECT_EQ(q.IDType, "ID");
  // Version 7 is what Info gives every record; the query reports the stored version.
  EXPECT_EQ(Entries(q), (std::vector<std::pair<std::string, std::int64_t>>{{"u-alice", 7}}));
}

TEST_F(SyncUserTest, RemoteQueriesKnownUsersByIdAndUnknownAccountsByName) {
  AddAccount("guest");
  AddAccount("ALICE");  // stored as "alice": the same account name
  AddAccount("velkornaccount");
  AddAccount("carol");
  AddAccount("dave");
  auto alice = Info("u-alice", "alice");
  alice.Version = 42;
  Store(alice);

  ASSERT_TRUE(Sync(false));

  auto sent = Sent();
  // Known users are asked for first, by identifier, then the unknown accounts by name. The indexes
  // below depend on that order.
  ASSERT_EQ(sent.size(), 2u);
  auto byId = Query(sent[0]);
  EXPECT_EQ(byId.IDType, "ID");
  EXPECT_EQ(Entries(byId), (std::vector<std::pair<std::string, std::int64_t>>{{"u-alice", 42}}));
  auto byName = Query(sent[1]);
  EXPECT_EQ(byName.IDType, "Username");
  // Accounts without a stored record are sent with version 0. guest and velkornaccount are
  // skipped, and ALICE is absent because it matched the stored alice regardless of case.
  EXPECT_EQ(Entries(byName), (std::vector<std::pair<std::string, std::int64_t>>{{"carol", 0}, {"dave", 0}}));
  EXPECT_EQ(VerifierIDs(), std::vector<std::string>{"u-alice"});
}

TEST_F(SyncUserTest, NothingKnownAndNoAccountsSendsNothing) {
  // guest is a skipped account and the databases are empty, so neither the query by identifier nor
  // the one by name has an entry.
  AddAccount("guest");
  ASSERT_TRUE(Sync(false));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SyncUserTest, LocalModeRightAfterStartSwitchesToRemote) {
  AddAccount("alice");
  Store(Info("u-alice", "alice"));

  // The fixture resets the sync state before each test, so alice counts as new here although her
  // record is stored.
  ASSERT_TRUE(Sync(true));

  EXPECT_TRUE(Logged("user 'alice' is a new user, sync remotely"));
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Query(Sent()[0]).IDType, "ID");
}

TEST_F(SyncUserTest, LocalModeWithoutNewAccountsReappliesStoredRecordsQuietly) {
  AddAccount("alice", /*admin=*/true);
  accounts().SignIn("alice");
  AddAccount("bob", false, /*disabled=*/true);
  ASSERT_TRUE(Sync(true));  // learns the local accounts
  // The learning call may itself have queried, so the count is taken after it and the check below
  // covers the second call alone.
  const auto sentBefore = Sent().size();

  auto alice = Info("u-alice", "alice", "general", "Disabled");
  alice.DisplayName = "Alice Cooper";
  // Both stored records contradict their accounts: alice goes from enabled administrator to
  // disabled general user, bob from disabled user to enabled administrator.
  Store(alice);
  Store(Info("u-bob", "bob", "administrator"));

  ASSERT_TRUE(Sync(true));

  EXPECT_EQ(Sent().size(), sentBefore);
  EXPECT_EQ(accounts().FullName("alice"), "Alice Cooper");
  EXPECT_TRUE(accounts().Disabled("alice"));
  EXPECT_FALSE(accounts().IsMember("Administrators", "alice"));
  EXPECT_TRUE(accounts().IsMember("Users", "alice"));
  EXPECT_FALSE(accounts().Disabled("bob"));
  EXPECT_TRUE(accounts().IsMember("Administrators", "bob"));
  // Local mode changes settings only: nobody is signed out and nothing is journaled.
  EXPECT_TRUE(accounts().HasSession("alice"));
  EXPECT_TRUE(accounts().SignedOut().empty());
  EXPECT_TRUE(Journal().empty());
}

TEST_F(SyncUserTest, LocalModeQueriesWhenAnAccountAppears) {
  AddAccount("alice");
  Store(Info("u-alice", "alice"));
  ASSERT_TRUE(Sync(true));
  const auto sentBefore = Sent().size();

  AddAccount("erin");
  ASSERT_TRUE(Sync(true));

  EXPECT_TRUE(Logged("user 'erin' is a new user, sync remotely"));
  auto sent = Sent();
  // One appearing account turns the whole run remote: alice is queried by identifier and then erin
  // by name, which makes erin's query the last one.
  ASSERT_EQ(sent.size(), sentBefore + 2);
  EXPECT_EQ(Entries(Query(sent.back())), (std::vector<std::pair<std::string, std::int64_t>>{{"erin", 0}}));
}

TEST_F(SyncUserTest, LocalModeGoesOnAfterAFailedModifyAndReturnsTheLastResult) {
  AddAccount("alice");
  AddAccount("bob");
  ASSERT_TRUE(Sync(true));
  Store(Info("u-alice", "alice"));
  Store(Info("u-bob", "bob"));
  accounts().FailOn(FakeOp::kSetFullName, core::Error("5"), "alice");

  // alice fails and bob, handled after her, succeeds; the last result is what comes back, so the
  // call reports success.
  EXPECT_TRUE(Sync(true));

  EXPECT_TRUE(Logged("Modify user alice failed"));
  EXPECT_EQ(accounts().FullName("bob"), "Display bob");

  accounts().ClearFailures();
  accounts().FailOn(FakeOp::kSetFullName, core::Error("5"), "bob");
  // Now the last account handled is the one that fails, so the same kind of error reaches the
  // caller.
  EXPECT_FALSE(Sync(true));
}

TEST_F(SyncUserTest, FailuresAreReturned) {
  AddAccount("alice");
  Store(Info("u-alice", "alice"));

  accounts().FailOn(FakeOp::kListAccounts, core::Error("boom"));
  auto st = Sync(false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Logged("Failed to List local usernames, error fetching user entry"));
  accounts().ClearFailures();

  conversation().FailWith(core::kWebsocketTimeout);
  st = Sync(false);
  ASSERT_FALSE(st);
  // The error keeps its identity on the way up, so a caller can still recognise a timeout.
  EXPECT_TRUE(core::Is(st.error(), core::kWebsocketTimeout));
  EXPECT_TRUE(Logged("Failed to buffer response 'websocket timeout'"));
}

TEST_F(SyncUserTest, HeldAccountLockMeansNothingIsDoneAndSuccess) {
  AddAccount("alice");
  Store(Info("u-bob", "bob"));
  // Another holder of the same lock file, as a second agent process would be.
  auto other = utils::NewSystemLock(user::kSyncCriticalName);
  ASSERT_TRUE(other->Lock());
  // With no wait the sync gives up at once instead of spending the fixture's five seconds on the
  // held lock.
  handler::SetSyncLockWaitForTest(std::chrono::nanoseconds(0));

  EXPECT_TRUE(Sync(false));

  ASSERT_TRUE(other->Unlock());
  EXPECT_TRUE(Logged("lock user.SyncCritical, file lock is locked"));
  // bob has no account, so a sync that ran would have deleted his row. Its survival shows that the
  // reconciling step was skipped too, not just the query.
  EXPECT_EQ(VerifierIDs(), std::vector<std::string>{"u-bob"});
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
