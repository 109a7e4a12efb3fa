#include "websocket/conversation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/message.hpp"
#include "protocol/records.hpp"
#include "websocket/fake_connection.hpp"
#include "fakes/fake_conversation.hpp"
#include "websocket/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using websocket::conversation;
using websocket_test::FakeConnection;

constexpr auto kLimit = 30s;  // bound for waits that should end much sooner

// Polls for conditions that have no event to wait on, such as a line in the log.
template <typename Pred>
bool Eventually(Pred pred) {
  for (auto deadline = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look, in case the condition came true during the last sleep.
  return pred();
}

// Records what each handler was given, in order.
class Recorder {
 public:
  // The returned handler points back at this recorder, which must therefore outlive its use in a
  // route table. The name tells handlers apart when several share one recorder.
  std::shared_ptr<websocket::MessageHandlerInterface> Handler(std::string name) {
    return std::make_shared<websocket::HandlerFunc>([this, name](std::string_view data) {
      std::lock_guard g(m_);
      // The data is a view handed over for the call, so the recorder keeps a copy of its own.
      calls_.push_back({name, std::string(data)});
      cv_.notify_all();
    });
  }
  std::vector<std::pair<std::string, std::string>> Calls() {
    std::lock_guard g(m_);
    return calls_;
  }
  // Returns false after kLimit instead of hanging, so a lost message fails the test. More than n
  // calls also count as success.
  bool WaitForCalls(size_t n) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, kLimit, [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

class ConversationTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(conversation::Limits{}); }
  // Stop alone would not wake a reader blocked on the connection, so the connection is closed too
  // before waiting. Tests that have already ended their run come through here as well, which means
  // both calls must bear being repeated.
  void TearDown() override {
    if (run_.valid()) {
      conv_->Stop();
      conn_->Close();
      run_.wait();
    }
  }

  // Gives the test a new conversation and connection, so that it can choose its own limits. Reset
  // has to come first because a conversation that was never reset has its stop signal raised and
  // would drop what is sent.
  void Start(conversation::Limits limits) {
    conv_ = std::make_unique<conversation>(limits);
    conn_ = std::make_shared<FakeConnection>();
    conv_->Reset();
    conv_->SetConn(conn_);
  }
  void StartRun() {
    // launch::async forces a thread of its own; a deferred Run would start only when waited on,
    // and RunEnds would never see it ready.
    run_ = std::async(std::launch::async, [this] { conv_->Run(); });
  }
  bool RunEnds() { return run_.wait_for(kLimit) == std::future_status::ready; }

  websocket_test::LogCapture log_;
  std::unique_ptr<conversation> conv_;
  std::shared_ptr<FakeConnection> conn_;
  std::future<void> run_;
  Recorder rec_;
};

// Holds each kind of secret a user record can carry and an unknown field, "extra", which shows the
// difference between what the handler gets and what is logged.
const char kUserData[] =
    R"({"users": [{"id":"u-1","username":"alice","displayName":"Alice","hashType":"HT-SECRET","hashMeta":"HM-SECRET",)"
    R"("srpVerifier":"ab12VERIFIER","srpSalt":"cd34SALT","userStatus":"Active","uid":5,"gid":6,"totpKey":"TOTP-SECRET",)"
    R"("privilege":"general","version":3,"extra":true}], "idType":"ID"})";
// Searched for in the whole log at the end of the dispatch test; none may appear on any line.
const char* const kSecrets[] = {"HT-SECRET", "HM-SECRET", "ab12VERIFIER", "cd34SALT", "TOTP-SECRET", "MASTER-KEY-BLOB"};

// The frames are queued before the run starts and end with a binary one, which the conversation
// does not accept. Everything before it must still be dispatched in order, and the two channels
// without a handler are logged and skipped without ending the run.
TEST_F(ConversationTest, DispatchesEachChannelToItsHandlerAndLogsNoSecrets) {
  conv_->SetRouteMap({{"user", rec_.Handler("user")},
                      {"deviceMetaKey", rec_.Handler("deviceMetaKey")},
                      {"deviceStatus", rec_.Handler("deviceStatus")}});
  conn_->PushText(std::string(R"({"channel":"user","data":)") + kUserData + "}");
  conn_->PushText(R"({"channel":"deviceMetaKey","data":{"key":"MASTER-KEY-BLOB"}})");
  conn_->PushText(R"({"channel":"mystery","data":{"a":1}})");
  conn_->PushText(R"({"channel":"DeviceStatus","data":{"status":"removed"}})");  // channels are case-sensitive
  conn_->PushText(R"({"channel":"deviceStatus","data":{"status":"approved"}})");
  conn_->Push(websocket::kBinaryMessage, "\x01\x02");
  StartRun();

  ASSERT_TRUE(RunEnds()) << "a binary frame must end the run";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"user", kUserData},
      {"deviceMetaKey", R"({"key":"MASTER-KEY-BLOB"})"},
      {"deviceStatus", R"({"status":"approved"})"},
  };
  // Handlers get the data exactly as received, down to its spaces and the unknown field.
  EXPECT_EQ(rec_.Calls(), want);

  // The log line is built anew from the decoded records, not cut from the frame: unknown fields
  // disappear, absent lists show as null, and each secret field becomes six asterisks.
  const std::string masked =
      R"(<<< [user] {"notFound":null,"forbidden":null,"users":[{"id":"u-1","username":"alice","displayName":"Alice",)"
      R"("hashType":"******","hashMeta":"******","srpVerifier":"******","srpSalt":"******","userStatus":"Active",)"
      R"("uid":5,"gid":6,"totpKey":"******","privilege":"general","version":3}],"idType":"ID"})";
  EXPECT_TRUE(log_.Has(masked)) << log_.Text();
  EXPECT_TRUE(log_.Has("<<< [deviceMetaKey] "));
  EXPECT_TRUE(log_.Has("Handle message 'user' start"));
  EXPECT_TRUE(log_.Has("Handle message 'user' done"));
  EXPECT_TRUE(log_.Has("Unknown message 'mystery'"));
  EXPECT_TRUE(log_.Has("Unknown message 'DeviceStatus'"));
  EXPECT_TRUE(log_.Has("Handle message 'deviceStatus' done"));
  EXPECT_TRUE(log_.Has("Fail to get text message"));
  // All three loops must have ended, not just the one that met the binary frame.
  for (const char* line : {"readConn thread done", "handle message thread done", "send response thread done"}) {
    EXPECT_TRUE(log_.Has(line)) << line;
  }
  const std::string text = log_.Text();
  for (const char* secret : kSecrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(FilterOutSensitive, LoggableFormOfEachChannel) {
  struct Case {
    const char* channel;
    std::string data;
    std::string want;
  };
  // Secret fields are masked even when the record lacks them, so the log does not show whether one
  // was set. The "deviceStatus" row keeps its odd spacing because that channel is logged as
  // received, while "deviceMetaKey" gives the prefix alone.
  const Case cases[] = {
      {"user", R"({"users":[{"id":"a","srpSalt":"s1"},{"id":"b","hashMeta":"m2"}],"idType":"Username","x":1})",
       R"([user] {"notFound":null,"forbidden":null,"users":[)"
       R"({"id":"a","username":"","displayName":"","hashType":"******","hashMeta":"******","srpVerifier":"******","srpSalt":"******","userStatus":"","uid":0,"gid":0,"totpKey":"******","privilege":"","version":0},)"
       R"({"id":"b","username":"","displayName":"","hashType":"******","hashMeta":"******","srpVerifier":"******","srpSalt":"******","userStatus":"","uid":0,"gid":0,"totpKey":"******","privilege":"","version":0}],)"
       R"("idType":"Username"})"},
      {"user", R"({"notFound":["x"],"forbidden":[],"users":null,"idType":"ID"})",
       R"([user] {"notFound":["x"],"forbidden":[],"users":null,"idType":"ID"})"},
      // Not a UserInfos (a secret under a wrongly typed field must not leak): the prefix alone.
      {"user", R"({"users":[{"srpVerifier":"abc","uid":"not a number"}]})", "[user] "},
      {"user", "not json", "[user] "},
      {"deviceMetaKey", R"({"key":"secret"})", "[deviceMetaKey] "},
      {"deviceStatus", R"({ "status" : "approved" })", R"([deviceStatus] { "status" : "approved" })"},
      {"error", "", "[error] "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(websocket::filterOutSensitive(c.channel, c.data), c.want) << c.channel << " " << c.data;
  }
}

// Decoding serves only the log line here. When it fails, the log gets the bare prefix, but the raw
// data still goes to the handler, which can report the problem itself.
TEST_F(ConversationTest, UndecodableUserFrameStillReachesItsHandler) {
  conv_->SetRouteMap({{"user", rec_.Handler("user")}});
  // "users" is an object where a list is expected, so the JSON is valid but does not fit the
  // record.
  const std::string data = R"({"users":{"srpVerifier":"ab12VERIFIER"}})";
  conn_->PushText(R"({"channel":"user","data":)" + data + "}");
  StartRun();
  ASSERT_TRUE(rec_.WaitForCalls(1));
  EXPECT_EQ(rec_.Calls()[0].second, data);
  EXPECT_TRUE(log_.Has("<<< [user] "));
  EXPECT_EQ(log_.Text().find("ab12VERIFIER"), std::string::npos);
}

TEST_F(ConversationTest, UndecodableEnvelopeStopsTheRun) {
  conv_->SetRouteMap({{"deviceStatus", rec_.Handler("deviceStatus")}});
  conn_->PushText("{not json");
  StartRun();
  auto failed = [&] {
    for (const auto& m : log_.Messages()) {
      if (m.starts_with("Fail to load message json: ")) return true;
    }
    return false;
  };
  // Waiting for the log line makes sure the stop is already raised before the next frame is
  // pushed; otherwise that frame could be read ahead of it.
  ASSERT_TRUE(Eventually(failed)) << log_.Text();
  // The reader notices the stop when its read returns; that frame is not dispatched.
  conn_->PushText(R"({"channel":"deviceStatus","data":{}})");
  ASSERT_TRUE(RunEnds());
  EXPECT_TRUE(rec_.Calls().empty());
}

TEST_F(ConversationTest, CloseFromOutsideEndsTheRun) {
  StartRun();
  conn_->Close();
  ASSERT_TRUE(RunEnds());
  EXPECT_TRUE(log_.Has("use of closed network connection"));
  EXPECT_TRUE(log_.Has("readConn thread done"));
}

// An operator reads warnings as faults: a connection ended on purpose (the agent's stop, the
// reconnection after an approval, the cloud's close frame) is logged at info level, one that
// broke as a warning.
TEST_F(ConversationTest, AnEndedConnectionIsInfoABrokenOneIsAWarning) {
  struct Case {
    std::string what;
    std::function<void(FakeConnection&)> end;
    std::string message, level;
  };
  const std::vector<Case> cases = {
      {"closed", [](FakeConnection& c) { (void)c.Close(); }, "use of closed network connection", "info"},
      {"broken", [](FakeConnection& c) { c.Break(); }, "connection reset by peer", "warning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs a new conversation and connection, since the row before has ended its own.
    Start(conversation::Limits{});
    StartRun();
    c.end(*conn_);
    ASSERT_TRUE(RunEnds());
    std::string line;
    std::istringstream lines(log_.Text());
    for (std::string l; std::getline(lines, l);) {
      // The log is shared by the rows, so the last matching line is kept. The quotes make the
      // whole message match, not a part of a longer one.
      if (l.find("msg=\"" + c.message + "\"") != std::string::npos) line = l;
    }
    EXPECT_NE(line.find(" level=" + c.level + " "), std::string::npos) << line;
  }
}

TEST_F(ConversationTest, RouteTableSwapsTakeEffectAndOutliveReset) {
  Recorder first, second;
  conv_->SetRouteMap({{"notifyDevice", first.Handler("first")}});
  conn_->PushText(R"({"channel":"notifyDevice","data":{"action":"fullsync"}})");
  StartRun();
  // The first frame must be handled before the table is swapped, or it could reach the second
  // handler.
  ASSERT_TRUE(first.WaitForCalls(1));
  conv_->SetRouteMap({{"notifyDevice", second.Handler("second")}});
  conn_->PushText(R"({"channel":"notifyDevice","data":{"action":"approve"}})");
  ASSERT_TRUE(second.WaitForCalls(1));
  conn_->Push(websocket::kBinaryMessage, "");
  ASSERT_TRUE(RunEnds());

  // Next connection: the table installed last is still in place.
  auto next = std::make_shared<FakeConnection>();
  // The steps of a reconnection: close the old connection, reset the run state, set the new
  // connection. The route table is deliberately not set again.
  conv_->Close();
  conv_->Reset();
  conv_->SetConn(next);
  // The fixture's pointer follows the new connection so that TearDown closes the one the second
  // run reads from.
  conn_ = next;
  next->PushText(R"({"channel":"notifyDevice","data":{"action":"remove"}})");
  StartRun();
  // The second recorder already has one call from the first connection, so two calls mean that the
  // new frame arrived.
  ASSERT_TRUE(second.WaitForCalls(2));
  EXPECT_EQ(first.Calls().size(), 1u);
  EXPECT_EQ(second.Calls()[1].second, R"({"action":"remove"})");
}

TEST_F(ConversationTest, WriterSendsQueuedEnvelopesAndLogsThem) {
  StartRun();
  ASSERT_TRUE(conv_->BufferResponse("deviceStatus", protocol::GetDeviceStatus{}));
  // A version belongs to each name asked for, and the id type says how to read the ids; the
  // expected frame shows both in their wire form.
  protocol::GetUsers query{std::vector<protocol::GetSingleUser>{{"alice", 4}}, "Username"};
  ASSERT_TRUE(conv_->BufferResponse("user", query));
  // The predicate gets the number of writes started and the frames completed. The tests use the
  // first to know that the writer is busy and the second to know that a frame is out.
  ASSERT_TRUE(conn_->WaitUntil([](int, const auto& written, size_t) { return written.size() == 2; }));
  auto written = conn_->Written();
  EXPECT_EQ(written[0].Type, websocket::kTextMessage);
  EXPECT_EQ(written[0].Data, R"({"channel":"deviceStatus","data":{}})");
  EXPECT_EQ(written[1].Data, R"({"channel":"user","data":{"users":[{"id":"alice","version":4}],"idType":"Username"}})");
  EXPECT_TRUE(log_.Has(R"(>>> [deviceStatus] {})"));
  EXPECT_TRUE(log_.Has(R"(>>> [user] {"users":[{"id":"alice","version":4}],"idType":"Username"})"));
}

// A sender can learn that its message is on the connection (the journal deletes its records
// then, not earlier); an envelope still queued or failing to write when the run ends never
// counts as written, and the run's stop signal fires.
TEST_F(ConversationTest, WrittenRunsOnlyOnceTheFrameIsOnTheConnection) {
  // The callbacks run on the writer's side while the test reads the list, so both go through this
  // mutex.
  std::mutex m;
  std::vector<std::string> written;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard g(m);
      written.push_back(what);
    };
  };
  auto notes = [&] {
    std::lock_guard g(m);
    return written;
  };
  // Taken before the run starts, because the token has to report the end of this very run.
  const auto token = conv_->StopToken();
  conn_->Stall(true);
  StartRun();
  ASSERT_TRUE(conv_->BufferResponseThen("log", std::vector<int>{1}, note("first")));
  // Once a write has started, the writer has taken the first envelope out of the queue and hangs
  // on it, so the second finds room.
  ASSERT_TRUE(conn_->WaitUntil([](int started, const auto&, size_t) { return started == 1; }));
  ASSERT_TRUE(conv_->BufferResponseThen("log", std::vector<int>{2}, note("second")));
  EXPECT_TRUE(notes().empty()) << "nothing is on the connection yet";
  conn_->Stall(false);
  ASSERT_TRUE(conn_->WaitUntil([](int, const auto& frames, size_t) { return frames.size() == 2; }));
  // The frame is on the connection shortly before its callback runs, so seeing two frames does not
  // yet mean two notes.
  ASSERT_TRUE(Eventually([&] { return notes().size() == 2; }));
  EXPECT_EQ(notes(), (std::vector<std::string>{"first", "second"}));

  conn_->Stall(true);
  ASSERT_TRUE(conv_->BufferResponseThen("log", std::vector<int>{3}, note("cut mid-write")));
  // The count includes the two earlier writes; the third is the one now stalled.
  ASSERT_TRUE(conn_->WaitUntil([](int started, const auto&, size_t) { return started == 3; }));
  ASSERT_TRUE(conv_->BufferResponseThen("log", std::vector<int>{4}, note("still queued")));
  EXPECT_FALSE(token.stop_requested());
  // Cuts the third write short while the fourth envelope is still queued. Neither callback may
  // run, so a sender that deletes its records in the callback keeps both.
  conn_->Break();
  ASSERT_TRUE(RunEnds());
  EXPECT_TRUE(token.stop_requested());
  EXPECT_EQ(notes(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(conn_->Written().size(), 2u);
}

// The handler queues a reply on the thread that dispatches messages. Three messages need more room
// than the queue has, so this works only because the writer empties it on a thread of its own.
TEST_F(ConversationTest, HandlerMayReplyFromTheDispatcherThread) {
  conv_->SetRouteMap({{"deviceStatus", std::make_shared<websocket::HandlerFunc>([this](std::string_view) {
                         auto st = conv_->BufferResponse("systemStatus", protocol::GetDeviceStatus{});
                         EXPECT_TRUE(st) << st.error().Message();
                       })}});
  for (int i = 0; i < 3; ++i) conn_->PushText(R"({"channel":"deviceStatus","data":{"status":"approved"}})");
  StartRun();
  EXPECT_TRUE(conn_->WaitUntil([](int, const auto& written, size_t) { return written.size() == 3; }));
}

TEST_F(ConversationTest, WriteFailureEndsTheRunAtTheNextFrame) {
  conv_->SetRouteMap({{"deviceStatus", rec_.Handler("deviceStatus")}});
  conn_->FailWrites();
  StartRun();
  ASSERT_TRUE(conv_->BufferResponse("deviceStatus", protocol::GetDeviceStatus{}));
  // The writer raises the stop and then logs its own end, so the dispatcher's may come first.
  ASSERT_TRUE(Eventually([&] { return log_.Has("handle message thread done") && log_.Has("send response thread done"); }))
      << log_.Text();
  EXPECT_TRUE(log_.Has("broken pipe"));
  // The reader learns of the stop only when its read returns; the frame it got is dropped.
  conn_->PushText(R"({"channel":"deviceStatus","data":{}})");
  ASSERT_TRUE(RunEnds());
  EXPECT_TRUE(rec_.Calls().empty());
}

TEST_F(ConversationTest, FullWriterQueueTimesOutWithTheSharedError) {
  // A short limit, because the test has to sit through it once: the third send waits 200 ms for
  // room before it fails.
  Start(conversation::Limits{.bufferTimeout = 200ms});
  conn_->Stall(true);
  StartRun();
  ASSERT_TRUE(conv_->BufferResponse("deviceStatus", protocol::GetDeviceStatus{}));
  // The writer has taken the first envelope and hangs on the stalled connection.
  ASSERT_TRUE(conn_->WaitUntil([](int started, const auto&, size_t) { return started == 1; }));
  ASSERT_TRUE(conv_->BufferResponse("deviceMetaKey", protocol::GetDeviceMetaKey{}));  // the one free place
  auto third = conv_->BufferResponse("systemStatus", protocol::GetDeviceStatus{});
  ASSERT_FALSE(third);
  EXPECT_TRUE(core::Is(third.error(), core::kWebsocketTimeout));

  conn_->Stall(false);
  ASSERT_TRUE(conn_->WaitUntil([](int, const auto& written, size_t) { return written.size() == 2; }));
  conv_->Stop();
  conn_->Close();
  ASSERT_TRUE(RunEnds());
  auto written = conn_->Written();
  ASSERT_EQ(written.size(), 2u);
  // The second frame is the one that was queued; the envelope that timed out was never sent, even
  // after the connection recovered.
  EXPECT_NE(written[1].Data.find("deviceMetaKey"), std::string::npos);
}

// The sender must learn that the message will never go out, at once even with a long limit.
TEST_F(ConversationTest, SendingAfterTheRunStoppedIsReportedAsDropped) {
  // With a limit of one hour, a prompt answer can come only from the stop signal and not from the
  // limit running out.
  Start(conversation::Limits{.bufferTimeout = 1h});
  conn_->Push(websocket::kBinaryMessage, "x");
  StartRun();
  ASSERT_TRUE(RunEnds());
  auto st = conv_->BufferResponse("deviceStatus", protocol::GetDeviceStatus{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), websocket::kMessageDropped));
  // The two errors must stay distinct: a timeout means that the queue was full, a drop that this
  // run will send nothing more.
  EXPECT_FALSE(core::Is(st.error(), core::kWebsocketTimeout));
  EXPECT_TRUE(conn_->Written().empty());
  EXPECT_TRUE(conv_->SendResponse()) << "a stopped writer step does nothing";
}

TEST_F(ConversationTest, StopWakesASenderWaitingForRoom) {
  Start(conversation::Limits{.bufferTimeout = 1h});
  ASSERT_TRUE(conv_->BufferResponse("deviceStatus", protocol::GetDeviceStatus{}));  // no writer: fills the queue
  auto waiting = std::async(std::launch::async, [this] { return conv_->BufferResponse("log", std::vector<int>{}); });
  // Still waiting after 50 ms shows that the sender is blocked on the full queue, so the later
  // result is due to Stop.
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  conv_->Stop();
  ASSERT_EQ(waiting.wait_for(kLimit), std::future_status::ready);
  auto st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), websocket::kMessageDropped));
}

TEST(ConversationLifecycle, NeverStartedConversationDropsAtOnce) {
  conversation conv(conversation::Limits{.bufferTimeout = std::chrono::hours(1)});
  auto st = conv.BufferResponse("deviceStatus", protocol::GetDeviceStatus{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), websocket::kMessageDropped));
  EXPECT_TRUE(conv.Close()) << "no connection yet: nothing to close";
  conv.Run();  // returns at once: every loop sees the raised stop signal
}

// One writer step called directly, on the test's own thread: it takes one envelope from the queue
// and writes it, with no loop running.
TEST(ConversationLifecycle, SendResponseWithoutRunSendsOneQueuedEnvelope) {
  conversation conv;
  auto conn = std::make_shared<FakeConnection>();
  conv.Reset();
  conv.SetConn(conn);
  ASSERT_TRUE(conv.BufferResponse("systemInfo", protocol::GetDeviceStatus{}));
  ASSERT_TRUE(conv.SendResponse());
  ASSERT_EQ(conn->Written().size(), 1u);
  EXPECT_EQ(conn->Written()[0].Data, R"({"channel":"systemInfo","data":{}})");
}

TEST(ConversationLifecycle, PayloadWithoutJsonFormIsNotQueued) {
  conversation conv;
  conv.Reset();
  // The payload is turned into text before it is queued, so broken JSON is reported to its sender
  // and never reaches the writer.
  auto st = conv.BufferResponse("log", core::json::Raw{"{broken"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("Fail to dump message: ")) << st.error().Message();
  // The queue has a single place and nothing empties it here, so this call would fail if the
  // broken payload had been queued.
  ASSERT_TRUE(conv.BufferResponse("log", core::json::Raw{"[1,2]"})) << "the queue must still be empty";
}

TEST(ConversationAccessor, TestsCanReplaceTheProcessWideConversation) {
  websocket::IConversation* real = &websocket::Conversation();
  EXPECT_EQ(real, &websocket::Conversation());
  auto fake = std::make_shared<fakes::FakeConversation>();
  {
    // While this object lives, Conversation() gives the fake; leaving the block brings the real
    // one back, at the same address as before.
    websocket::ScopedConversation scoped(fake);
    ASSERT_TRUE(websocket::Conversation().BufferResponse("deviceStatus", protocol::GetDeviceStatus{}));
    fake->FailWith(core::kWebsocketTimeout);
    auto st = websocket::Conversation().BufferResponse("user", protocol::GetUsers{});
    EXPECT_TRUE(core::Is(st.error(), core::kWebsocketTimeout));
  }
  EXPECT_EQ(&websocket::Conversation(), real);
  // Only the first message was recorded; the one refused after FailWith was not.
  ASSERT_EQ(fake->SentMessages().size(), 1u);
  EXPECT_EQ(fake->SentMessages()[0].channel, "deviceStatus");
  EXPECT_EQ(fake->SentMessages()[0].payload, "{}");
}

}  // namespace
