// The sign-in exchange over a real socket, against the client role of the SRP engine.
#include "ipc/handshake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "signin_support.hpp"
#include "websocket/conversation.hpp"

namespace {

using ipc_test::ErrorOf;
using ipc_test::Json;
using ipc_test::PipeClient;
using ipc_test::RunSignIn;

// Runs whole sign-ins through a socket client and checks the replies, the resulting key and the
// log. RunSignIn returns the replies of the steps in order, auth, exchange, challenge and check,
// and a key only when the sign-in succeeds. The tests steer the outcome through state shared with
// the agent: the users and refusals in broker_, the process-wide flags and the login_timeout file.
// The last test leaves the socket out and checks the encrypted channel alone.
const Json kNoError = ErrorOf(0, "");

class HandshakeTest : public ipc_test::SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    alice_ = ipc_test::DirectoryUser("u-alice", "alice", "correct horse");
    // Stored salts may carry leading zero digits; they are part of neither the sent nor the
    // hashed salt.
    storedSalt_ = alice_.SrpSalt;
    alice_.SrpSalt = "0000" + alice_.SrpSalt;
    broker_->Add(alice_);
  }
  db::UserCtx alice_;
  // The salt as a client must receive it, saved before SetUp puts the zeros in front.
  std::string storedSalt_;
};

TEST_F(HandshakeTest, SignInEncryptsTheConnectionAndServesTheRandomKey) {
  const auto random = InstallRandomKey();
  PipeClient c(Path());
  auto r = RunSignIn(c, "alice", "correct horse");

  EXPECT_EQ(r.auth["success"], true);
  EXPECT_EQ(r.auth["error"], kNoError);
  EXPECT_EQ(r.auth["s_base64"], ipc_test::B64(srp::SaltBytesFromHex(storedSalt_)));
  EXPECT_EQ(r.auth["user_id"], "u-alice");
  EXPECT_EQ(r.auth["hash_type"], alice_.HashType);
  EXPECT_EQ(r.auth["hash_meta"], alice_.HashMeta);
  EXPECT_EQ(r.exchange["success"], true);
  EXPECT_EQ(r.challenge["success"], true);
  EXPECT_EQ(r.check, (Json{{"success", true}, {"error", kNoError}}));
  ASSERT_TRUE(r.key);
  EXPECT_EQ(r.key->size(), 32u);

  // Asked over the connection that is now encrypted; the answer must be the very bytes
  // InstallRandomKey returned.
  auto key = c.Call({{"action", "get_random_key"}, {"data", {{"username", "alice"}}}});
  EXPECT_EQ(key, (Json{{"success", true}, {"data", {{"key", ipc_test::B64(random)}}}}));
  // A second "auth" on an encrypted connection runs inside the first layer and adds its own.
  auto again = RunSignIn(c, "ALICE", "correct horse");
  ASSERT_TRUE(again.key);
  // Same user and password, yet another key: each run of the exchange must produce its own. The
  // upper-case name finds the same user.
  EXPECT_NE(*again.key, *r.key);
  EXPECT_EQ(c.Call({{"action", "get_random_key"}, {"data", Json::object()}})["data"]["key"], ipc_test::B64(random));
}

TEST_F(HandshakeTest, ForgedOrDamagedFramesEndAnEncryptedConnection) {
  // A frame is a 12-byte nonce, the ciphertext and a 16-byte tag, so even an empty message takes
  // 28 bytes. Five bytes cannot hold the nonce; twenty hold it but leave too little for the tag.
  const std::vector<std::pair<std::string, std::string>> frames = {
      {"five bytes", "12345"},
      {"twenty bytes", std::string(20, 'z')},
  };
  for (const auto& [what, frame] : frames) {
    SCOPED_TRACE(what);
    PipeClient c(Path());
    ASSERT_TRUE(RunSignIn(c, "alice", "correct horse").key);
    c.SendFrame(frame);
    EXPECT_TRUE(c.Ended());
  }
  SCOPED_TRACE("one flipped bit");
  PipeClient c(Path());
  auto r = RunSignIn(c, "alice", "correct horse");
  ASSERT_TRUE(r.key);
  // A second channel object with the session's key seals a proper frame, so the flipped bit is its
  // only defect. The message has 29 bytes and the frame 57, so index 28 lies in the ciphertext,
  // which starts at byte 12 and ends before byte 41.
  auto layer = ipc::NewEncryptedChannel(*r.key);
  ASSERT_TRUE(layer);
  auto sealed = (*layer)->Write(R"({"action":"check_master_key"})");
  ASSERT_TRUE(sealed);
  (*sealed)[sealed->size() / 2] ^= 0x01;
  c.SendFrame(*sealed);
  EXPECT_TRUE(c.Ended());
}

TEST_F(HandshakeTest, WrongPasswordGetsChallengeFailedWithoutServerProof) {
  PipeClient c(Path());
  auto r = RunSignIn(c, "alice", "wrong horse");
  EXPECT_EQ(r.challenge["error"], ErrorOf(3, "challenge failed"));
  EXPECT_TRUE(r.challenge["server_M_base64"].is_null());
  EXPECT_FALSE(r.key);
  // Here the password is right but the proof sent is not; the reply is the same as for a wrong
  // password.
  ipc_test::SignInOptions wrongProof;
  wrongProof.wrongProof = true;
  PipeClient c2(Path());
  EXPECT_EQ(RunSignIn(c2, "alice", "correct horse", wrongProof).challenge["error"], ErrorOf(3, "challenge failed"));
}

TEST_F(HandshakeTest, ClientThatRejectsTheServerStaysUnauthenticated) {
  ipc_test::SignInOptions refuse;
  refuse.forceCheck = false;
  PipeClient c(Path());
  auto r = RunSignIn(c, "alice", "correct horse", refuse);
  EXPECT_EQ(r.check, (Json{{"success", false}, {"error", ErrorOf(1, "srp validation failed")}}));
  // The connection is still served after the failed check; the action that needs a sign-in is
  // refused with code 4.
  EXPECT_EQ(c.Call({{"action", "get_random_key"}}),
            (Json{{"success", false}, {"data", ErrorOf(4, "action requires")}}));
  EXPECT_TRUE(log_.Contains("SRP failed"));
}

// In SRP a client value that is 0 modulo N fixes the shared secret whatever the password is, so
// the server must refuse it before going on. The four values are zero as no bytes and as one byte,
// then N and 16 times N.
TEST_F(HandshakeTest, PublicValuesThatAreMultiplesOfNAreRefused) {
  const auto& n = srp::RegisteredGroup(srp::kPasswordGroup)->n();
  srp::BigInt twoN = srp::NumberFromString(n.ToHex() + "0");  // n * 16: still a multiple
  for (const srp::Bytes& a : {srp::Bytes{}, srp::Bytes{0}, n.ToBytes(), twoN.ToBytes()}) {
    ipc_test::SignInOptions bad;
    bad.a = a;
    PipeClient c(Path());
    auto r = RunSignIn(c, "alice", "correct horse", bad);
    EXPECT_EQ(r.exchange, (Json{{"success", false}, {"error", ErrorOf(1, "set partial key failed")}, {"B_base64", nullptr}}));
  }
}

TEST_F(HandshakeTest, ReservedNamesAreRefusedWithoutAskingTheDirectory) {
  for (std::string name : {"guest", "GUEST", "Guest", "velkornaccount", "VelkornAccount"}) {
    PipeClient c(Path());
    EXPECT_EQ(RunSignIn(c, name, "x").auth["error"], ErrorOf(5, "request server failed")) << name;
  }
  // A count of zero shows that the name check comes before the directory request, in each spelling
  // tried.
  EXPECT_EQ(broker_->requests, 0);
}

TEST_F(HandshakeTest, StatusesOtherThanActiveAreRefusedWithTheirCode) {
  // The status is compared exactly: "active" in lower case is not the active status and gets code
  // 7, whose text quotes the value.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"Disabled", 8, "user disabled"},
      {"Staged", 9, "user staged"},
      {"PasswordPending", 10, "user password pending"},
      {"PasswordExpired", 11, "user password expired"},
      {"active", 7, "unknown user status (active)"},
  };
  for (const auto& [status, code, reason] : cases) {
    broker_->Add(ipc_test::DirectoryUser("u-bob", "bob", "pw", status));
    PipeClient c(Path());
    auto r = RunSignIn(c, "bob", "pw");
    EXPECT_EQ(r.auth["error"], ErrorOf(code, reason)) << status;
    EXPECT_TRUE(r.auth["s_base64"].is_null());
    EXPECT_TRUE(r.exchange.is_null());
  }
  broker_->Forbid("carol");
  PipeClient c(Path());
  EXPECT_EQ(RunSignIn(c, "carol", "pw").auth["error"], ErrorOf(5, "request server failed"));
}

TEST_F(HandshakeTest, SilentDirectoryFallsBackToTheLocalDatabasesOnlyOnceTheyAreReady) {
  auto dave = ipc_test::DirectoryUser("u-dave", "dave", "pw-dave");
  // The record is in place from the start, so what changes between the refusal and the success
  // below is the ready flag.
  StoreLocally(dave);
  {
    PipeClient c(Path());
    EXPECT_EQ(RunSignIn(c, "dave", "pw-dave").auth["error"], ErrorOf(6, "request server failed"));
  }
  utils::Flags().Set({utils::VerifierDbReady});
  PipeClient c(Path());
  // The local lookup ignores case: "Dave" finds the record of "dave".
  auto r = RunSignIn(c, "Dave", "pw-dave");
  EXPECT_TRUE(r.key);
  EXPECT_EQ(r.auth["user_id"], "u-dave");
  EXPECT_TRUE(log_.Contains("fallback to get db user data"));
  // Ready databases without a record of the user give the same code 6 as databases that are not
  // ready.
  PipeClient unknown(Path());
  EXPECT_EQ(RunSignIn(unknown, "erin", "pw").auth["error"], ErrorOf(6, "request server failed"));
}

// The session has just ended: its conversation drops every message, but the connected flag is
// still set. The directory cannot be asked, which is no different from a silent directory.
TEST_F(HandshakeTest, DirectoryThatCannotBeAskedFallsBackToTheLocalRecord) {
  // The real login manager takes the place of the fixture's double, so the request goes as far as
  // a conversation that drops it. Both scoped objects last until the test ends, longer than the
  // clients declared below them.
  login_manager::ScopedLoginManager realBroker(std::make_shared<login_manager::loginManager>());
  websocket::ScopedConversation ended(std::make_shared<websocket::conversation>());  // never run: drops
  utils::Flags().Set({utils::Connected});
  auto dave = ipc_test::DirectoryUser("u-dave", "Dave Ó Briain-Ng", "pw-dave");
  {
    PipeClient c(Path());
    EXPECT_EQ(RunSignIn(c, "Dave Ó Briain-Ng", "pw-dave").auth["error"], ErrorOf(6, "request server failed"));
  }
  StoreLocally(dave);
  utils::Flags().Set({utils::VerifierDbReady});
  PipeClient c(Path());
  auto r = RunSignIn(c, "Dave Ó Briain-Ng", "pw-dave");
  EXPECT_TRUE(r.key);
  EXPECT_EQ(r.auth["user_id"], "u-dave");
  EXPECT_TRUE(log_.Has(R"(sign-in of "Dave Ó Briain-Ng" from the local records: the directory could not be asked)"));
  EXPECT_TRUE(log_.Contains("fallback to get db user data"));
}

// The directory wait follows "login_timeout", but never beyond an hour and never below zero; a
// value that is not taken as written is logged once, with the value taken.
TEST_F(HandshakeTest, LoginTimeoutIsTakenFromTheConfigurationWithinAnHour) {
  using std::chrono::seconds;
  struct Case {
    std::string value;
    seconds want;
    std::string line;
  };
  // Numbers out of range go to the nearest limit, text that is not a whole number to the default
  // of 5 s. 99999999999999999999 does not fit a 64-bit integer, yet it counts as too large, not as
  // malformed. "12s" is rejected whole instead of being read as 12.
  const std::vector<Case> cases = {
      {"", seconds(5), ""},
      {"30", seconds(30), ""},
      {"3600", seconds(3600), ""},
      {"3601", seconds(3600), R"(login_timeout "3601" is out of range (0 to 3600 s); 3600 s taken)"},
      {"9223372036854775807", seconds(3600), R"(login_timeout "9223372036854775807" is out of range (0 to 3600 s); 3600 s taken)"},
      {"99999999999999999999", seconds(3600), R"(login_timeout "99999999999999999999" is out of range (0 to 3600 s); 3600 s taken)"},
      {"-5", seconds(0), R"(login_timeout "-5" is out of range (0 to 3600 s); 0 s taken)"},
      {"abc", seconds(5), R"(login_timeout "abc" is not a whole number of seconds; 5 s taken)"},
      {"12s", seconds(5), R"(login_timeout "12s" is not a whole number of seconds; 5 s taken)"},
  };
  // Counts the messages that start with "login_timeout "; rfind from position 0 matches only
  // there. The log spans all the cases, so the loop compares the count before and after.
  auto warnings = [&] {
    const auto messages = log_.Messages();
    return std::count_if(messages.begin(), messages.end(), [](const std::string& m) { return m.rfind("login_timeout ", 0) == 0; });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.value.empty()) {
      std::filesystem::remove(data_.path() / "login_timeout");
    } else {
      fakes::WriteText(data_.path() / "login_timeout", c.value);
    }
    // Makes the next sign-in read the file anew; a value cached in the previous case could
    // otherwise stay in force.
    utils::ResetConfigCache();
    const auto before = warnings();
    // The second sign-in must use the same value without logging it again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      PipeClient client(Path());
      EXPECT_TRUE(RunSignIn(client, "alice", "correct horse").key);
      EXPECT_EQ(broker_->lastTimeout.load(), c.want);
    }
    EXPECT_EQ(warnings() - before, c.line.empty() ? 0 : 1) << "logged once";
    if (!c.line.empty()) {
      EXPECT_TRUE(log_.Has(c.line)) << log_.Text();
    }
  }
}

// The operator's line: one per refused sign-in, with the user and why.
TEST_F(HandshakeTest, EveryRefusedSignInLogsTheUserAndTheReason) {
  broker_->Add(ipc_test::DirectoryUser("u-bob", "bob", "pw", "Disabled"));
  broker_->Add(ipc_test::DirectoryUser("u-mo", "Mo O'Brien-Ng", "pw", "PasswordExpired"));
  broker_->Forbid("carol");
  broker_->Unknown("frank");
  ipc_test::SignInOptions rejectServer;
  rejectServer.forceCheck = false;
  struct Case {
    std::string user, password;
    ipc_test::SignInOptions options;
    bool localRecordsReady, connected;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"alice", "wrong horse", {}, false, false, R"(sign-in of "alice" refused: wrong password)"},
      {"bob", "pw", {}, false, false, R"(sign-in of "bob" refused: user disabled)"},
      {"Mo O'Brien-Ng", "pw", {}, false, false, R"(sign-in of "Mo O'Brien-Ng" refused: user password expired)"},
      {"GUEST", "x", {}, false, false, R"(sign-in of "GUEST" refused: a reserved account name, never signed in)"},
      {"carol", "pw", {}, false, false, R"(sign-in of "carol" refused: not allowed on this device)"},
      {"frank", "pw", {}, false, false, R"(sign-in of "frank" refused: unknown to the directory)"},
      {"erin", "pw", {}, false, false,
       R"(sign-in of "erin" refused: the cloud session is not connected and the local records are not ready)"},
      {"erin", "pw", {}, false, true,
       R"(sign-in of "erin" refused: the directory did not answer within 1 s and the local records are not ready)"},
      {"alice", "correct horse", rejectServer, false, false,
       R"(sign-in of "alice" refused: the client did not accept the agent's proof)"},
      {"erin", "pw", {}, true, true,
       R"(sign-in of "erin" refused: the directory did not answer within 1 s and there is no local record)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The ready flag is set here and not cleared in the loop, so the one case that needs it stands
    // last; set earlier, it would change the reason logged for "erin". Only dave is stored, so
    // erin still has no local record.
    if (c.localRecordsReady) {
      StoreLocally(ipc_test::DirectoryUser("u-dave", "dave", "pw-dave"));
      utils::Flags().Set({utils::VerifierDbReady});
    }
    // Connected, the directory double waits out a short limit like a silent directory.
    broker_->waitsOut = c.connected;
    // The limit of 1 s keeps the wait short and is the number the expected lines quote. Without
    // the connected flag the reason is the missing cloud session instead.
    if (c.connected) {
      utils::Flags().Set({utils::Connected});
      fakes::WriteText(data_.path() / "login_timeout", "1");
    } else {
      utils::Flags().Unset({utils::Connected});
    }
    utils::ResetConfigCache();
    PipeClient client(Path());
    EXPECT_FALSE(RunSignIn(client, c.user, c.password, c.options).key);
    // The agent logs a refusal from a later step after its reply is on the way.
    EXPECT_TRUE(ipc_test::WaitUntil([&] { return log_.Has(c.line); })) << log_.Text();
  }
  // A sign-in that succeeds adds no such line.
  auto refusals = [&] {
    const auto messages = log_.Messages();
    return std::count_if(messages.begin(), messages.end(),
                         [](const std::string& m) { return m.rfind("sign-in of ", 0) == 0; });
  };
  // Taken after the loop, in which each case has waited for its own line, so a late refusal does
  // not blur the comparison.
  const auto before = refusals();
  PipeClient ok(Path());
  ASSERT_TRUE(RunSignIn(ok, "alice", "correct horse").key);
  EXPECT_EQ(refusals(), before);
}

TEST_F(HandshakeTest, MalformedHandshakeMessagesGetParseErrors) {
  PipeClient c(Path());
  EXPECT_EQ(c.Call({{"action", "auth"}, {"data", {{"username", 7}}}})["error"], ErrorOf(2, "parse request failed"));
  // A valid auth moves the connection to the exchange step, where the next message must carry a
  // readable A_base64.
  ASSERT_EQ(c.Call({{"action", "auth"}, {"data", {{"username", "alice"}}}})["success"], true);
  EXPECT_EQ(c.Call({{"A_base64", "not base64!"}})["error"], ErrorOf(2, "parse request failed"));
  // The failed exchange leaves a plain connection that can start again.
  EXPECT_EQ(c.Call({{"action", "check_master_key"}}), (Json{{"success", true}, {"data", {{"ready", false}}}}));
}

TEST(EncryptedChannelTest, FramesAreNonceCiphertextTagAndFreshEachTime) {
  srp::Bytes key(32, 0x33);
  auto a = ipc::NewEncryptedChannel(key), b = ipc::NewEncryptedChannel(key);
  ASSERT_TRUE(a && b);
  // The same text is sealed twice with one key; the nonce is new each time, so the frames must
  // differ.
  auto f1 = (*a)->Write("hello"), f2 = (*a)->Write("hello");
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->size(), 12u + 5u + 16u);
  EXPECT_NE(*f1, *f2);
  EXPECT_EQ((*b)->Read(*f1).value_or(""), "hello");
  // Eleven bytes are one short of the nonce, so the frame is refused before there is any
  // ciphertext to open.
  EXPECT_FALSE((*b)->Read(f1->substr(0, 11)));
  // The key length is checked at creation: 32 bytes are accepted above, 16 are not.
  EXPECT_FALSE(ipc::NewEncryptedChannel(srp::Bytes(16, 1)));
}

}  // namespace
