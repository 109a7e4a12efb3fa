#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "activity/fake_conversation.hpp"
#include "core/error.hpp"
#include "fakes/temp_dir.hpp"
#include "logger/logger.hpp"
#include "login_manager/log.hpp"
#include "login_manager/login_manager.hpp"
#include "utils/flag_watcher.hpp"
#include "utils/service_stop.hpp"

namespace {

using namespace std::chrono_literals;
using login_manager::loginManager;

// Long enough never to run out on a loaded machine when an answer is expected.
constexpr auto kPatient = 10min;
// Short, for the cases that must time out.
constexpr auto kImpatient = 20ms;

// The name keeps the capitals it is given, so a test can answer "ALICE" to a request for "alice"
// and compare the whole record afterwards.
db::UserCtx User(std::string name, std::string id) {
  db::UserCtx u;
  u.UserID = std::move(id);
  u.Username = std::move(name);
  u.UserStatus = "Active";
  u.Privilege = "general";
  return u;
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    login_manager::Log();
    fakes::WriteText(logDir_ / "component.debug", "lib_login_manager=5\n");
    logger::ResetLogPathAndLogLevel((logDir_ / "service.log").string(), (logDir_ / "component.debug").string());
    // The flags outlive a test, so they are emptied first. Connected is then set because Request
    // gives up at once without it, before any query goes out.
    utils::Flags().Clear();
    utils::Flags().Set({utils::Connected});
  }
  void TearDown() override {
    utils::Flags().Clear();
    logger::ResetForTest();
  }

  // launch::async forces a real thread; a deferred call would run only inside get(), and
  // WaitForPending would never see it. The future's destructor waits for the request to end, so
  // broker_ is not destroyed under it.
  std::future<core::Result<db::UserCtx>> Ask(std::string name, std::chrono::nanoseconds timeout) {
    return std::async(std::launch::async, [this, name, timeout] { return broker_.Request(name, timeout); });
  }
  // Waits until n queries went out and n requests are pending.
  bool WaitForPending(std::size_t n) {
    // Both counts are needed, since a query and its pending entry need not appear at the same
    // moment. The number of attempts only grows while Pending falls as requests end, so n fits
    // both only before the first answer.
    if (!conv_.WaitForAttempts(static_cast<int>(n))) return false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (broker_.Pending() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  bool Logged(const std::string& s) const {
    return fakes::ReadText(logDir_ / "service.log").find(s) != std::string::npos;
  }

  fakes::TempDir logDir_;
  activity_test::ConversationFixture fixture_;
  activity_test::FakeConversation& conv_ = fixture_.conversation();
  // Declared last and so destroyed first, while the conversation in fixture_ still exists.
  loginManager broker_;
};

// The ten-minute limit makes a real wait unmistakable. No attempt and no close show that the flag
// is checked before the query, and that this timeout leaves the connection alone.
TEST_F(BrokerTest, NotConnectedTimesOutAtOnceWithoutAQuery) {
  utils::Flags().Unset({utils::Connected});
  auto got = broker_.Request("alice", kPatient);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), core::kLoginRequestTimeout));
  EXPECT_EQ(conv_.attempts(), 0);
  EXPECT_EQ(conv_.closes(), 0);
  EXPECT_EQ(broker_.Pending(), 0u);
}

TEST_F(BrokerTest, AnAnswerInOtherCapitalsSatisfiesTheWaiter) {
  auto waiter = Ask("alice", kPatient);
  ASSERT_TRUE(WaitForPending(1));
  auto sent = conv_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel, "user");
  // The query carries the name as it was asked for. The comparison is on the exact text, so a
  // change in key order or spacing fails too.
  EXPECT_EQ(sent[0].payload, R"({"users":[{"id":"alice","version":0}],"idType":"Username"})");

  const auto answer = User("ALICE", "u-1");
  broker_.Done(answer, false);
  auto got = waiter.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, answer);
  EXPECT_EQ(broker_.Pending(), 0u);
  EXPECT_EQ(conv_.closes(), 0);
  EXPECT_TRUE(Logged("loginManager newRequest alice"));
  EXPECT_TRUE(Logged("loginManager wait alice done"));
}

TEST_F(BrokerTest, OneAnswerWakesEveryWaiterForTheNameOnly) {
  auto first = Ask("alice", kPatient);
  auto second = Ask("Alice", kPatient);
  auto other = Ask("bob", kPatient);
  ASSERT_TRUE(WaitForPending(3));

  broker_.Done(User("alice", "u-1"), false);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->UserID, "u-1");
  EXPECT_EQ(b->UserID, "u-1");
  EXPECT_EQ(broker_.Pending(), 1u);
  EXPECT_EQ(other.wait_for(0s), std::future_status::timeout);

  // A forbidden answer carries no record.
  broker_.Done(User("BOB", ""), true);
  auto c = other.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(core::Is(c.error(), core::kUserForbidden));
  EXPECT_FALSE(core::Is(c.error(), login_manager::kUserNotFound));
  EXPECT_EQ(broker_.Pending(), 0u);
  EXPECT_EQ(conv_.closes(), 0);
}

// A name the directory does not know is refused like a forbidden one, and says so.
TEST_F(BrokerTest, ANotFoundAnswerIsAForbiddenOneThatSaysSo) {
  auto waiter = Ask("carol", kPatient);
  ASSERT_TRUE(WaitForPending(1));
  broker_.NotFound(User("Carol", ""));
  auto got = waiter.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), core::kUserForbidden));
  EXPECT_TRUE(core::Is(got.error(), login_manager::kUserNotFound));
  EXPECT_EQ(broker_.Pending(), 0u);
}

// The hook answers while the query is being buffered. This passes only if the request is
// registered before its query goes out; otherwise the answer finds nobody and Request sits out its
// ten minutes.
TEST_F(BrokerTest, AnAnswerBeforeTheWaitBeganIsTakenAtOnce) {
  conv_.SetOnBuffer([this](std::string_view, const std::string&) { broker_.Done(User("ALICE", "u-1"), false); });
  auto got = broker_.Request("alice", kPatient);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->UserID, "u-1");
}

TEST_F(BrokerTest, TimeoutClosesTheConnectionAndALateAnswerChangesNothing) {
  auto got = broker_.Request("alice", kImpatient);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), core::kLoginRequestTimeout));
  EXPECT_EQ(conv_.closes(), 1);
  EXPECT_EQ(broker_.Pending(), 0u);
  EXPECT_TRUE(Logged("loginManager wait alice timeout"));

  broker_.Done(User("alice", "u-1"), false);
  EXPECT_EQ(broker_.Pending(), 0u);
  EXPECT_EQ(conv_.closes(), 1);
}

// The service stop ends a wait for the directory at once, as an abort rather than a silence:
// the sign-in must not fall back to the local record on its way out.
TEST_F(BrokerTest, ServiceStopEndsAWaitAtOnce) {
  // The stop is shared by the whole process. It is reset here so an earlier one cannot end the
  // wait, and again after get() so later tests are not aborted.
  utils::ResetServiceStopForTest();
  auto waiting = Ask("alice", kPatient);
  ASSERT_TRUE(WaitForPending(1));
  utils::FireServiceStop();
  auto got = waiting.get();
  utils::ResetServiceStopForTest();
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), core::kServiceAborted)) << got.error().Message();
  EXPECT_EQ(broker_.Pending(), 0u);
  EXPECT_EQ(conv_.closes(), 0) << "a stop is no reason to drop the cloud connection";
}

// Requests are not merged by name: two for alice and one for carol give three closes.
TEST_F(BrokerTest, EveryTimedOutRequestClosesTheConnectionOnce) {
  auto a = Ask("alice", kImpatient);
  auto b = Ask("alice", kImpatient);
  auto c = Ask("carol", kImpatient);
  for (auto* f : {&a, &b, &c}) {
    auto got = f->get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), core::kLoginRequestTimeout));
  }
  EXPECT_EQ(conv_.closes(), 3);
}

// A query that cannot go out, for whatever reason, means the directory could not be asked:
// the sign-in treats it like a silent directory (and may fall back to the local record).
TEST_F(BrokerTest, AQueryThatCannotBeQueuedIsWithdrawnAndCountsAsATimeout) {
  const std::vector<core::Error> failures = {core::kWebsocketTimeout, websocket::kMessageDropped,
                                             core::Error("Fail to dump message: bad text")};
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.Message());
    conv_.FailNext(failure);
    // With the patient limit, a timeout that comes back promptly can only stem from the failed
    // send. All three kinds of failure end in the same error.
    auto got = broker_.Request("alice", kPatient);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), core::kLoginRequestTimeout));
  }
  EXPECT_TRUE(Logged("failed to buffer response websocket conversation stopped, message dropped"));
  EXPECT_EQ(broker_.Pending(), 0u);
  EXPECT_EQ(conv_.closes(), 0);
}

// Stands in for the real broker and counts the answers it receives; Request fails at once, so
// nothing can wait on it.
class FixedBroker final : public login_manager::ILoginManager {
 public:
  void Done(const db::UserCtx&, bool) override { ++done; }
  core::Result<db::UserCtx> Request(std::string_view, std::chrono::nanoseconds) override {
    return core::Fail(core::kInternalError);
  }
  int done = 0;
};

TEST(LoginManagerAccessor, GivesOneBrokerThatTestsCanReplace) {
  auto& original = login_manager::LoginManager();
  EXPECT_EQ(&original, &login_manager::LoginManager());
  EXPECT_NE(dynamic_cast<loginManager*>(&original), nullptr);
  {
    auto fake = std::make_shared<FixedBroker>();
    // Replaces the broker until the end of this block. The test keeps its own shared pointer, so
    // it can read the count.
    login_manager::ScopedLoginManager scope(fake);
    login_manager::LoginManager().Done(User("alice", ""), false);
    EXPECT_EQ(fake->done, 1);
  }
  EXPECT_EQ(&original, &login_manager::LoginManager());
}

}  // namespace
