// The handlers of "user", "userChangedEvent" and "groupChangedEvent".
#include "handler/user_handlers.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "sync_fixture.hpp"

namespace {

using sync_test::Ctx;
using sync_test::Info;
using sync_test::SyncTest;

// Runs the handlers on hand-written JSON and checks what they leave behind: stored verifier ids,
// sessions, woken waiters, sent channel messages and log lines. Database and account state is put
// in place before Handle, because the outcome depends on it. The change cases share one
// parameterized body that compares the query sent with the expected one. The group tests replace
// the sync service with a double that records its flag and returns a preset status.
class RecordingSync final : public handler::ISyncService {
 public:
  core::Status SyncUser(bool locally) override {
    calls.push_back(locally);
    return result;
  }
  std::vector<bool> calls;
  core::Status result;
};

using UserHandlerTest = SyncTest;

TEST_F(UserHandlerTest, AnswerIsAppliedAgainstTheStoredUsers) {
  AddAccount("alice");
  accounts().SignIn("alice");
  // The answer names alice only by id, while the wake-up expected below carries her username.
  Store(Info("u-alice", "alice"));
  auto bob = Info("u-bob", "bob");

  handler::User().Handle(R"({"forbidden":["u-alice"],"users":[)" + core::json::Encode(bob) + R"(],"idType":"ID"})");

  EXPECT_EQ(VerifierIDs(), std::vector<std::string>{"u-bob"});
  EXPECT_FALSE(accounts().HasSession("alice"));
  // ASSERT stops the test here, since the next lines index both entries. The listed user is woken
  // before the forbidden one, although "forbidden" comes first in the JSON.
  ASSERT_EQ(Woken().size(), 2u);
  EXPECT_EQ(Woken()[0].record, Ctx(bob));
  EXPECT_EQ(Woken()[1].username, "alice");
  EXPECT_TRUE(Woken()[1].forbidden);
}

TEST_F(UserHandlerTest, UnreadableAnswerWakesNobody) {
  for (const char* data : {"[1,2]", "\"x\"", "{\"users\":5}", "not json"}) {
    handler::User().Handle(data);
  }
  EXPECT_TRUE(Logged("fail to parse user ("));
  EXPECT_TRUE(Woken().empty());
}

TEST_F(UserHandlerTest, ClosedVerifierDatabaseStopsBeforeTheSync) {
  // The body below is well formed, so the failure comes from listing the closed database and not
  // from parsing.
  db::VerifierDb().ResetForTest();
  handler::User().Handle(R"({"users":[{"id":"u-a","username":"a"}],"idType":"ID"})");
  EXPECT_TRUE(Logged("fail to ListUsers ("));
  EXPECT_TRUE(Woken().empty());
}

struct ChangeCase {
  const char* name;
  std::string data;
  // Expected query: idType and the one entry, or empty idType for none.
  std::string idType;
  // Holds a username when idType is "Username", as in the carol case.
  std::string id;
  std::int64_t version;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// raw bytes.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class UserChangeTest : public SyncTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(UserChangeTest, QueriesTheDirectoryAboutTheUserNamed) {
  const auto& c = GetParam();
  // With an account present for guest, the guest case shows that the name itself suppresses the
  // query, unlike xavier, who has no account.
  AddAccount("guest");
  AddAccount("velkornaccount");
  AddAccount("carol");
  auto alice = Info("u-alice", "alice");
  // Differs from the 99 in the event, so the query reveals which version was used: 12 from the
  // store.
  alice.Version = 12;
  Store(alice);

  handler::UserChange().Handle(c.data);

  auto sent = Sent();
  if (c.idType.empty()) {
    EXPECT_TRUE(sent.empty());
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel, "user");
  auto q = sent[0].As<protocol::GetUsers>();
  EXPECT_EQ(q.IDType, c.idType);
  ASSERT_TRUE(q.Users);
  ASSERT_EQ(q.Users->size(), 1u);
  EXPECT_EQ((*q.Users)[0].ID, c.id);
  EXPECT_EQ((*q.Users)[0].Version, c.version);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserChangeTest,
    ::testing::Values(
        ChangeCase{"StoredUserByIdWithStoredVersion", R"({"id":"u-alice","username":"whatever","version":99})", "ID",
                   "u-alice", 12},
        ChangeCase{"UnknownWithAccountByName", R"({"id":"u-carol","username":"carol","version":3})", "Username",
                   "carol", 0},
        ChangeCase{"UnknownWithoutAccount", R"({"id":"u-x","username":"xavier"})", "", "", 0},
        ChangeCase{"GuestInAnyCase", R"({"id":"u-g","username":"GUEST"})", "", "", 0},
        ChangeCase{"ServiceAccountIsAsked", R"({"id":"u-s","username":"velkornaccount"})", "Username",
                   "velkornaccount", 0},
        ChangeCase{"Unreadable", R"({"id":5})", "", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserHandlerTest, UserChangeLogsWhatStopsIt) {
  db::VerifierDb().ResetForTest();
  handler::UserChange().Handle(R"({"id":"u-alice","username":"alice"})");
  EXPECT_TRUE(Logged("GetByUserID failed "));

  ASSERT_TRUE(db::VerifierDb().InitWithPath(*crypto::NewProtector(), ":memory:"));
  AddAccount("alice");
  // The reopened database has no u-alice, so the lookup now passes and the account leads to a
  // query, which this preset error stops.
  conversation().FailWith(core::kWebsocketTimeout);
  handler::UserChange().Handle(R"({"id":"u-alice","username":"alice"})");
  EXPECT_TRUE(Logged("Failed to buffer response 'websocket timeout'"));
}

TEST(GroupChangeTest, AnyGroupEventStartsAFullRemoteSync) {
  auto sync = std::make_shared<RecordingSync>();
  handler::GroupChange h(sync);
  h.Handle("{}");
  h.Handle(R"({"event":"member_added","meta":"x","version":4})");
  EXPECT_EQ(sync->calls, (std::vector<bool>{false, false}));

  // An array is not an event object, so the count stays at two.
  h.Handle("[]");
  EXPECT_EQ(sync->calls.size(), 2u);
}

TEST_F(UserHandlerTest, GroupChangeLogsAFailedSync) {
  auto sync = std::make_shared<RecordingSync>();
  sync->result = core::Fail("no accounts");
  handler::GroupChange(sync).Handle("{}");
  EXPECT_TRUE(Logged("Fail to do Sync, no accounts"));
}

}  // namespace
