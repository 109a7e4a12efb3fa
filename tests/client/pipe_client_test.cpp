// The sign-in client against the agent's own pipe server, handshake and actions, over the
// system's real pipe. The directory behind the login broker is a double; the random key is
// stored the way the agent keeps it. The server runs in this process, so the client expects
// this process's account (root on Linux, the Wine user under Wine), and so does the tool.
#include "client/pipe_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "activity/catalogue.hpp"
#include "db/databases.hpp"
#include "ipc/signin_support.hpp"
#include "platform/local_socket.hpp"
#include "tool_run.hpp"

namespace {

using ipc_test::B64;
using ::testing::HasSubstr;
using ::testing::Not;

// The agent's pipe with its real handshake and actions (ipc_test::SignInTest), a directory
// with users in several states, and the journal open.
std::string Self() {
  auto self = platform::CurrentAccount();
  EXPECT_TRUE(self) << self.error().Message();
  return self ? *self : "";
}

class CredClientTest : public ipc_test::SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    broker_->Add(ipc_test::DirectoryUser("u-alice", "alice", "correct horse"));
    broker_->Add(ipc_test::DirectoryUser("u-dave", "dave", "pw", "Disabled"));
    broker_->Add(ipc_test::DirectoryUser("u-sam", "sam", "pw", "Staged"));
    broker_->Forbid("mallory");
    ASSERT_TRUE(db::ActivityDb().InitWithPath((data_.path() / "activity.db").string()));
  }

  std::unique_ptr<client::PipeClient> Dial() {
    auto c = client::PipeClient::Dial(Path(), Self());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
};

TEST_F(CredClientTest, SignInEncryptsTheConnectionAndFetchesTheRandomKey) {
  const auto random = InstallRandomKey();
  auto c = Dial();
  ASSERT_TRUE(c);
  // The name as typed may differ in case; the proof uses the directory's user id.
  auto r = c->SignIn("ALICE", "correct horse");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Ok());
  EXPECT_EQ(r->userID, "u-alice");
  EXPECT_TRUE(c->Authenticated());

  auto key = c->GetRandomKey("alice");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_FALSE(key->refusal);
  EXPECT_EQ(key->key, random);

  // Plain actions go on working inside the encrypted channel.
  auto master = c->CheckMasterKey();
  ASSERT_TRUE(master);
  EXPECT_TRUE(*master);
  auto recorded = c->AddActivity(client::SignInActivity(true, "alice", "host-1", client::NowMillis()));
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(recorded->success);
}

TEST_F(CredClientTest, WrongPasswordIsRefusedWithCodeThreeAndLeavesTheConnectionPlain) {
  InstallRandomKey();
  auto c = Dial();
  ASSERT_TRUE(c);
  auto r = c->SignIn("alice", "wrong horse");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Ok());
  EXPECT_EQ(r->stage, client::SignInResult::Stage::kChallenge);
  ASSERT_TRUE(r->refusal);
  EXPECT_EQ(r->refusal->code, 3);
  EXPECT_EQ(client::Describe(*r->refusal), "code 3 (wrong password: challenge failed)");
  EXPECT_FALSE(c->Authenticated());

  // The connection stays usable: no key without a sign-in, and a right password still works.
  auto key = c->GetRandomKey("alice");
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->refusal);
  EXPECT_EQ(key->refusal->code, 4);
  auto again = c->SignIn("alice", "correct horse");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Ok());
}

TEST_F(CredClientTest, RefusalsCarryTheAgentsCode) {
  struct Case {
    std::string user;
    int code;
    std::string described;
  };
  const std::vector<Case> cases = {
      {"dave", 8, "code 8 (user disabled)"},
      {"sam", 9, "code 9 (user staged)"},
      {"mallory", 5, "code 5 (user not allowed on this device: request server failed)"},
      {"velkornaccount", 5, "code 5 (user not allowed on this device: request server failed)"},
      {"nobody-known", 6, "code 6 (directory did not answer: request server failed)"},
  };
  auto c = Dial();
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    auto r = c->SignIn(tc.user, "pw");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->stage, client::SignInResult::Stage::kAuth);
    ASSERT_TRUE(r->refusal);
    EXPECT_EQ(r->refusal->code, tc.code);
    EXPECT_EQ(client::Describe(*r->refusal), tc.described);
  }
}

TEST(SignInActivity, RendersWithTheJournalTemplates) {
  for (bool ok : {true, false}) {
    const auto r = client::SignInActivity(ok, "alice", "host-1", 1700000000123);
    db::ActivityCtx record;
    record.Level = r.Level;
    record.Actor = r.Actor;
    record.Event = r.Event;
    record.DisplayArgs = r.DisplayArgs;
    record.LogTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(r.LogTime));
    auto msg = activity::ToMessage(record);
    ASSERT_TRUE(msg) << r.Event;
    EXPECT_EQ(msg->Event,
              ok ? "alice has signed in to host-1 successfully." : "alice has failed to sign in to host-1.");
    EXPECT_EQ(msg->Actor, "alice");
    EXPECT_EQ(msg->Level, ok ? "info" : "warning");
  }
}

// The command-line tool as a child process against the in-process agent pipe.
class CredClientToolTest : public CredClientTest {
 protected:
  fakes::ScopedEnv server_{"ORBIX_PIPE_SERVER_ACCOUNT", Self()};
  credclient_test::ToolRun Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--pipe", Path().string()});
    auto run = credclient_test::RunTool(CREDCLIENT_PATH, args, std::chrono::seconds(60));
    EXPECT_TRUE(run) << run.error().Message();
    return run ? *run : credclient_test::ToolRun{-1, ""};
  }
};

TEST_F(CredClientToolTest, SignInPrintsOutcomeAndNoSecret) {
  const auto random = InstallRandomKey();
  auto ok = Run({"signin", "--user", "alice", "--password", "correct horse"});
  EXPECT_EQ(ok.exitCode, 0) << ok.output;
  EXPECT_THAT(ok.output, HasSubstr("signed in: alice (user id u-alice)"));
  EXPECT_THAT(ok.output, HasSubstr("random key: 32 bytes, fingerprint " + client::Fingerprint(random)));
  EXPECT_THAT(ok.output, HasSubstr("activity: user_login_succeeded recorded"));
  EXPECT_THAT(ok.output, Not(HasSubstr(B64(random))));
  EXPECT_THAT(ok.output, Not(HasSubstr("correct horse")));

  auto wrong = Run({"signin", "--user", "alice", "--password", "wrong horse"});
  EXPECT_EQ(wrong.exitCode, 13) << wrong.output;
  EXPECT_THAT(wrong.output, HasSubstr("sign-in refused: code 3 (wrong password: challenge failed)"));
  EXPECT_THAT(wrong.output, HasSubstr("activity: user_login_failed recorded"));

  auto disabled = Run({"signin", "--user", "dave", "--password", "pw"});
  EXPECT_EQ(disabled.exitCode, 18) << disabled.output;
  EXPECT_THAT(disabled.output, HasSubstr("sign-in refused: code 8 (user disabled)"));

  // Each outcome reached the agent's journal, the user as actor and first argument.
  auto journal = db::ActivityDb().ListActivityCache(10);
  ASSERT_TRUE(journal) << journal.error().Message();
  std::vector<std::string> events;
  for (const auto& r : *journal) {
    events.push_back(r.Actor + " " + r.Event + " " + (r.DisplayArgs ? r.DisplayArgs->at(0) : "-"));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"alice user_login_succeeded alice", "alice user_login_failed alice",
                                              "dave user_login_failed dave"}));
}

TEST_F(CredClientToolTest, StatusAndUnreachableAgent) {
  auto notReady = Run({"status"});
  EXPECT_EQ(notReady.exitCode, 4) << notReady.output;
  EXPECT_THAT(notReady.output, HasSubstr("cloud connection: not connected"));
  EXPECT_THAT(notReady.output, HasSubstr("master key:       not yet received"));

  auto check = Run({"check-login", "--pid", "4242"});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_THAT(check.output, HasSubstr("sign-in check recorded for process 4242"));

  // An agent that never answers does not hang its client.
  auto silent = platform::ListenLocal(dir_.path() / "silent");
  ASSERT_TRUE(silent);
  auto hung = credclient_test::RunTool(CREDCLIENT_PATH,
                                       {"--pipe", (dir_.path() / "silent").string(), "--timeout", "1", "status"},
                                       std::chrono::seconds(60));
  ASSERT_TRUE(hung);
  EXPECT_EQ(hung->exitCode, 2) << hung->output;
  EXPECT_THAT(hung->output, HasSubstr("no answer from the agent within 1s"));

  auto none = credclient_test::RunTool(CREDCLIENT_PATH, {"--pipe", (dir_.path() / "absent").string(), "status"},
                                       std::chrono::seconds(60));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->exitCode, 2) << none->output;
  EXPECT_THAT(none->output, HasSubstr("cannot reach the agent"));
}

}  // namespace
