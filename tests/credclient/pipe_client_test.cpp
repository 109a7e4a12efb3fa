// The sign-in client against the agent's own pipe server, handshake and actions, over a real
// socket. The directory behind the login broker is a double; the random key is stored the
// way the agent keeps it.
#include "credclient/pipe_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "activity/catalogue.hpp"
#include "crypto/keys.hpp"
#include "crypto/protector.hpp"
#include "db/databases.hpp"
#include "fakes/temp_dir.hpp"
#include "ipc/encrypted_channel.hpp"
#include "ipc/handshake.hpp"
#include "ipc/pipe_thread.hpp"
#include "ipc/server.hpp"
#include "login_manager/login_manager.hpp"
#include "platform/accounts.hpp"
#include "platform/local_socket.hpp"
#include "signature/base64.hpp"
#include "srp/password.hpp"
#include "user/names.hpp"
#include "utils/config.hpp"
#include "utils/flag_watcher.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The directory as the broker delivers it: known names give their record, forbidden names
// the broker's refusal, anything else times out.
class Directory final : public login_manager::ILoginManager {
 public:
  // The username is copied into the map key before the move assignment empties u. Adding the same
  // spelling again replaces the earlier record. The lock is needed because Request may run on
  // another thread than the test's.
  void Add(db::UserCtx u) {
    std::lock_guard l(m_);
    users_[u.Username] = std::move(u);
  }
  void Forbid(std::string name) {
    std::lock_guard l(m_);
    forbidden_.push_back(std::move(name));
  }
  void Done(const db::UserCtx&, bool) override {}
  // Forbidden names are looked up first, so a name in both lists is refused. Both loops compare
  // with SameUsername instead of using the map key, which lets "ALICE" find the record stored as
  // "alice". An unknown name fails at once with the timeout error and does not wait out the
  // duration passed in, so a silent directory costs a test no time.
  core::Result<db::UserCtx> Request(std::string_view name, std::chrono::nanoseconds) override {
    std::lock_guard l(m_);
    for (const auto& f : forbidden_) {
      if (user::SameUsername(f, name)) return core::Fail(core::kUserForbidden);
    }
    for (const auto& [n, u] : users_) {
      if (user::SameUsername(n, name)) return u;
    }
    return core::Fail(core::kLoginRequestTimeout);
  }

 private:
  std::mutex m_;
  std::map<std::string, db::UserCtx> users_;
  std::vector<std::string> forbidden_;
};

// The record gets only what is derived from the password (verifier, salt and hash description),
// never the password itself. The status defaults to "Active"; the refusal tests pass "Disabled" or
// "Staged".
db::UserCtx MakeUser(const std::string& id, const std::string& name, const std::string& password,
                     const std::string& status = "Active") {
  auto pv = srp::MakePasswordVerifier(password, srp::kMinPBKDF2Iterations);
  EXPECT_TRUE(pv);
  db::UserCtx u;
  u.UserID = id;
  u.Username = name;
  u.HashType = pv->hashType;
  u.HashMeta = pv->hashMeta;
  u.SrpVerifier = pv->verifierHex;
  u.SrpSalt = pv->saltHex;
  u.UserStatus = status;
  return u;
}

// The length is passed along with the pointer, so a zero byte inside a key does not cut the text
// short.
std::string B64(const std::vector<std::uint8_t>& b) {
  return signature::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The agent's pipe with its real handshake and actions, serving from a temporary pipe folder.
class CredClientTest : public ::testing::Test {
 protected:
  // Config cache, flags and master key are process-wide, so whatever an earlier test left is
  // cleared first. Users and journal are in place before the loop thread starts, so the first
  // connection already finds them. A failed ASSERT here skips the test body, but TearDown still
  // runs.
  void SetUp() override {
    utils::ResetConfigCache();
    utils::Flags().Clear();
    crypto::ResetMasterKeyForTest();
    directory_->Add(MakeUser("u-alice", "alice", "correct horse"));
    directory_->Add(MakeUser("u-dave", "dave", "pw", "Disabled"));
    directory_->Add(MakeUser("u-sam", "sam", "pw", "Staged"));
    directory_->Forbid("mallory");
    ASSERT_TRUE(db::ActivityDb().InitWithPath((data_.path() / "activity.db").string()));

    auto protocol = std::make_shared<ipc::Protocol>();
    protocol->routes = ipc::BuildRouter(ipc::DefaultHandlers());
    protocol->auth.handshake = ipc::srpHandshake;
    protocol->auth.newLayer = ipc::NewEncryptedChannel;
    auto s = ipc::Server::NewServer(ipc::kPipeName, protocol);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = *s;
    // The lambda holds its own shared_ptr, so the server stays alive for as long as the loop uses
    // it. The loop ends when Handle returns false.
    loop_ = std::jthread([s = server_] {
      while (s->Handle()) {
      }
    });
  }
  void TearDown() override {
    // Closing comes before joining: the loop runs until Handle returns false, so joining a server
    // that still serves would hang. Databases and keys are reset after the join, when the loop
    // thread can no longer reach them. Both checks allow for a SetUp that stopped before it made
    // the server or the thread.
    if (server_) (void)server_->Close(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (loop_.joinable()) loop_.join();
    db::ResetDatabasesForTest();
    crypto::ResetMasterKeyForTest();
    utils::Flags().Clear();
    utils::ResetConfigCache();
  }

  // A failed dial is recorded as a test failure and gives null, so each caller asserts the pointer
  // before using it.
  std::unique_ptr<credclient::PipeClient> Dial() {
    auto c = credclient::PipeClient::Dial(credclient::DefaultPipePath());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // A delivered master key and the random key stored under it, as the running agent has them.
  std::vector<std::uint8_t> InstallRandomKey() {
    // The keys form a chain: the device key lies as 32 raw bytes in the file k2, the master key
    // arrives encrypted under the device key and in base64, and the random key is stored encrypted
    // under the master key. The order matters, since k2 must be there before DecryptMasterKey can
    // open the delivery. The random bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, so they all differ
    // and none overflows a byte.
    std::vector<std::uint8_t> device(32, 0x2B), master(32, 0x4D), random(32);
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i * 7 + 1);
    fakes::WriteText(data_.path() / "k2", std::string(device.begin(), device.end()));
    auto delivered = crypto::Encrypt(master, device);
    EXPECT_TRUE(delivered && crypto::DecryptMasterKey(B64(*delivered)));
    EXPECT_TRUE(db::RandomDb().InitWithPath((data_.path() / "random.db").string()));
    auto blob = crypto::Encrypt(random, master);
    EXPECT_TRUE(blob && db::RandomDb().StoreRandomKeyByMaster(*blob));
    return random;
  }

  fakes::DataFolder data_;
  fakes::TempDir pipeDir_;
  // Members are built in the order they are declared: pipeDir_ must precede pipeEnv_, which takes
  // its path, and directory_ must precede scoped_, which installs it. In reverse order at the end,
  // the variable is restored before its folder goes.
  fakes::ScopedEnv pipeEnv_{"ORBIX_PIPE_DIR", pipeDir_.path().string()};
  std::shared_ptr<Directory> directory_ = std::make_shared<Directory>();
  login_manager::ScopedLoginManager scoped_{directory_};
  std::shared_ptr<ipc::Server> server_;
  std::jthread loop_;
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
  // There are two levels of failure: an error in the result means that the exchange itself broke
  // down, while a refusal is an answer the agent gave. Both have to be ruled out before the key is
  // compared.
  EXPECT_FALSE(key->refusal);
  EXPECT_EQ(key->key, random);

  // Plain actions go on working inside the encrypted channel.
  auto master = c->CheckMasterKey();
  ASSERT_TRUE(master);
  EXPECT_TRUE(*master);
  auto recorded = c->AddActivity(credclient::SignInActivity(true, "alice", "host-1", credclient::NowMillis()));
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(recorded->success);
}

TEST_F(CredClientTest, WrongPasswordIsRefusedWithCodeThreeAndLeavesTheConnectionPlain) {
  InstallRandomKey();
  auto c = Dial();
  ASSERT_TRUE(c);
  auto r = c->SignIn("alice", "wrong horse");
  // A wrong password is still a successful exchange, so the result holds a value and the refusal
  // sits inside it. The stage is kChallenge because the user was accepted and only the proof
  // failed; unknown or blocked users stop earlier, at kAuth.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Ok());
  EXPECT_EQ(r->stage, credclient::SignInResult::Stage::kChallenge);
  ASSERT_TRUE(r->refusal);
  EXPECT_EQ(r->refusal->code, 3);
  EXPECT_EQ(credclient::Describe(*r->refusal), "code 3 (wrong password: challenge failed)");
  EXPECT_FALSE(c->Authenticated());

  // The connection stays usable: no key without a sign-in, and a right password still works.
  auto key = c->GetRandomKey("alice");
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->refusal);
  // Code 4 here answers a key request without a sign-in, although the random key is installed. It
  // therefore shows that the failed attempt unlocked nothing, not that the key was absent.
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
  // "pw" is the right password for dave and sam, so codes 8 and 9 come from their status. mallory
  // gets code 5 from the directory's refusal. velkornaccount is in neither list of the double,
  // which would answer it with a timeout and so code 6 as for nobody-known; its code 5 shows that
  // the name is turned away without relying on the directory.
  const std::vector<Case> cases = {
      {"dave", 8, "code 8 (user disabled)"},
      {"sam", 9, "code 9 (user staged)"},
      {"mallory", 5, "code 5 (user not allowed on this device: request server failed)"},
      {"velkornaccount", 5, "code 5 (user not allowed on this device: request server failed)"},
      {"nobody-known", 6, "code 6 (directory did not answer: request server failed)"},
  };
  // All five names use one connection, so each case after the first also checks that a refusal
  // leaves the connection fit for another attempt.
  auto c = Dial();
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    auto r = c->SignIn(tc.user, "pw");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->stage, credclient::SignInResult::Stage::kAuth);
    ASSERT_TRUE(r->refusal);
    EXPECT_EQ(r->refusal->code, tc.code);
    EXPECT_EQ(credclient::Describe(*r->refusal), tc.described);
  }
}

// The fields are copied by hand from the client's record into the journal's, so a wrong event name
// or argument order shows up as a missing or garbled sentence. LogTime is in milliseconds since
// the epoch and must be wrapped as such to become a time point.
TEST(SignInActivity, RendersWithTheJournalTemplates) {
  for (bool ok : {true, false}) {
    const auto r = credclient::SignInActivity(ok, "alice", "host-1", 1700000000123);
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
  // The pipe option goes in front of the subcommand, so callers pass only the subcommand and its
  // own options. A run that could not start or overran 60 seconds is recorded as a failure and
  // returned as exit code -1 with no output, which the callers' checks then fail on too.
  platform::ToolRun Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--pipe", credclient::DefaultPipePath().string()});
    auto run = platform::RunTool(CREDCLIENT_PATH, args, std::chrono::seconds(60));
    EXPECT_TRUE(run) << run.error().Message();
    return run ? *run : platform::ToolRun{-1, ""};
  }
};

TEST_F(CredClientToolTest, SignInPrintsOutcomeAndNoSecret) {
  const auto random = InstallRandomKey();
  auto ok = Run({"signin", "--user", "alice", "--password", "correct horse"});
  EXPECT_EQ(ok.exitCode, 0) << ok.output;
  EXPECT_THAT(ok.output, HasSubstr("signed in: alice (user id u-alice)"));
  EXPECT_THAT(ok.output, HasSubstr("random key: 32 bytes, fingerprint " + credclient::Fingerprint(random)));
  EXPECT_THAT(ok.output, HasSubstr("activity: user_login_succeeded recorded"));
  // The key must not appear in base64, and only its fingerprint may be printed. The fingerprint is
  // computed from the same bytes, so the earlier check still proves that the right key was
  // fetched.
  EXPECT_THAT(ok.output, Not(HasSubstr(B64(random))));
  EXPECT_THAT(ok.output, Not(HasSubstr("correct horse")));

  auto wrong = Run({"signin", "--user", "alice", "--password", "wrong horse"});
  // The exit code tells scripts which refusal it was: in these cases it is 10 plus the agent's
  // code, so code 3 gives 13 and code 8 gives 18.
  EXPECT_EQ(wrong.exitCode, 13) << wrong.output;
  EXPECT_THAT(wrong.output, HasSubstr("sign-in refused: code 3 (wrong password: challenge failed)"));
  EXPECT_THAT(wrong.output, HasSubstr("activity: user_login_failed recorded"));

  auto disabled = Run({"signin", "--user", "dave", "--password", "pw"});
  EXPECT_EQ(disabled.exitCode, 18) << disabled.output;
  EXPECT_THAT(disabled.output, HasSubstr("sign-in refused: code 8 (user disabled)"));

  // Each outcome reached the agent's journal, the user as actor and first argument.
  auto journal = db::ActivityDb().ListActivityCache(10);
  // The three runs above left one record each, which fits within the limit of 10. The comparison
  // is exact, so a missing, doubled or reordered record fails it. "-" stands in for a record
  // without arguments.
  ASSERT_TRUE(journal) << journal.error().Message();
  std::vector<std::string> events;
  for (const auto& r : *journal) {
    events.push_back(r.Actor + " " + r.Event + " " + (r.DisplayArgs ? r.DisplayArgs->at(0) : "-"));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"alice user_login_succeeded alice", "alice user_login_failed alice",
                                              "dave user_login_failed dave"}));
}

TEST_F(CredClientToolTest, StatusAndUnreachableAgent) {
  // No key is installed in this test and SetUp cleared the master key, so the agent answers but is
  // not ready: exit code 4, as opposed to 2 for an agent that cannot be reached or does not
  // answer.
  auto notReady = Run({"status"});
  EXPECT_EQ(notReady.exitCode, 4) << notReady.output;
  EXPECT_THAT(notReady.output, HasSubstr("cloud connection: not connected"));
  EXPECT_THAT(notReady.output, HasSubstr("master key:       not yet received"));

  auto check = Run({"check-login", "--pid", "4242"});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_THAT(check.output, HasSubstr("sign-in check recorded for process 4242"));

  // An agent that never answers does not hang its client.
  auto silent = platform::ListenLocal(pipeDir_.path() / "silent");
  ASSERT_TRUE(silent);
  auto hung =
      platform::RunTool(CREDCLIENT_PATH, {"--pipe", (pipeDir_.path() / "silent").string(), "--timeout", "1", "status"},
                        std::chrono::seconds(60));
  ASSERT_TRUE(hung);
  EXPECT_EQ(hung->exitCode, 2) << hung->output;
  EXPECT_THAT(hung->output, HasSubstr("no answer from the agent within 1s"));

  auto none = platform::RunTool(CREDCLIENT_PATH, {"--pipe", (pipeDir_.path() / "absent").string(), "status"},
                                std::chrono::seconds(60));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->exitCode, 2) << none->output;
  EXPECT_THAT(none->output, HasSubstr("cannot reach the agent"));
}

}  // namespace
