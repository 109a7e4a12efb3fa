// The pipe server over a real socket: framing, routing, errors and the encryption layers.
#include "ipc/server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ipc/pipe_thread.hpp"
#include "test_support.hpp"

namespace {

using ipc_test::Client;
using ipc_test::WaitUntil;

const std::string kInvalidRequest = R"({"success":false,"data":{"code":2,"reason":"invalid request"}})";
const std::string kActionRequires = R"({"success":false,"data":{"code":4,"reason":"action requires"}})";

std::string Echo(const std::string& data) {
  return core::json::Encode(core::json::Json{{"success", true}, {"data", {{"data", data}}}});
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ipc::Handlers h{keyHandler_, handler_, handler_, handler_, gate_, handler_};
    auto protocol = std::make_shared<ipc::Protocol>();
    protocol->routes = ipc::BuildRouter(h);
    protocol->auth = ipc_test::FakeAuth();
    auto s = ipc::Server::NewServer("test-pipe", protocol);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = *s;
    loop_ = std::jthread([s = server_] {
      while (s->Handle()) {
      }
    });
  }
  void TearDown() override {
    gate_->Open();
    if (server_) (void)server_->Close(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (loop_.joinable()) loop_.join();
  }

  std::filesystem::path Path() const { return dir_ / "test-pipe"; }

  ipc_test::LogCapture log_;
  ipc_test::PipeDir dir_;
  std::shared_ptr<ipc_test::RecordingHandler> handler_ = std::make_shared<ipc_test::RecordingHandler>();
  std::shared_ptr<ipc_test::RecordingHandler> keyHandler_ = std::make_shared<ipc_test::RecordingHandler>();
  std::shared_ptr<ipc_test::GateHandler> gate_ = std::make_shared<ipc_test::GateHandler>();  // "check_login"
  std::shared_ptr<ipc::Server> server_;
  std::jthread loop_;
};

TEST_F(ServerTest, TwoRequestsInOneWriteGetTwoRepliesInOrder) {
  Client c(Path());
  c.SendRaw(R"({"action":"check_master_key","data":1})" + std::string(ipc::kDelimiter) +
            R"({"action":"check_master_key","data":2})" + std::string(ipc::kDelimiter));
  EXPECT_EQ(c.Recv(), Echo("1"));
  EXPECT_EQ(c.Recv(), Echo("2"));
}

TEST_F(ServerTest, OneRequestInManySmallWritesGetsOneReply) {
  Client c(Path());
  const std::string frame = R"({"action":"check_master_key","data":"small"})" + std::string(ipc::kDelimiter);
  for (std::size_t i = 0; i < frame.size(); i += 3) c.SendRaw(frame.substr(i, 3));
  EXPECT_EQ(c.Recv(), Echo(R"("small")"));
  // The next reply belongs to the next request: nothing extra came from the pieces.
  EXPECT_EQ(c.Call(R"({"action":"check_master_key","data":"next"})"), Echo(R"("next")"));
  EXPECT_EQ(handler_->Handled().size(), 2u);
}

TEST_F(ServerTest, LongestMessageIsReadAndOneByteMoreEndsTheConnection) {
  const std::string head = R"({"action":"check_master_key","data":")";
  const std::string tail = R"("})";
  const std::size_t longest = ipc::kMaxBuffered - ipc::kDelimiter.size();  // 65,523
  const std::string pad(longest - head.size() - tail.size(), 'x');

  Client ok(Path());
  EXPECT_EQ(ok.Call(head + pad + tail), Echo('"' + pad + '"'));

  Client over(Path());
  over.Send(head + pad + "x" + tail);
  EXPECT_EQ(over.Recv(), std::nullopt) << "the agent ends the connection";
  EXPECT_TRUE(log_.WaitFor("channel closed unexpectedly (token too long)"));
}

TEST_F(ServerTest, BytesAfterTheLastDelimiterAtEndOfStreamAreOneLastRequest) {
  Client c(Path());
  c.SendRaw(R"({"action":"check_master_key","data":"first"})" + std::string(ipc::kDelimiter) +
            R"({"action":"check_master_key","data":"last"})");
  c.CloseWrite();
#ifdef _WIN32
  // A named pipe has no half-close: ending the stream ends the connection, so the replies
  // cannot reach the client; the agent still handles both requests.
  EXPECT_EQ(c.Recv(), std::nullopt);
#else
  EXPECT_EQ(c.Recv(), Echo(R"("first")"));
  EXPECT_EQ(c.Recv(), Echo(R"("last")"));
  EXPECT_EQ(c.Recv(), std::nullopt);
#endif
  EXPECT_TRUE(log_.WaitFor("channel closed by client"));
  EXPECT_EQ(handler_->Handled(), (std::vector<std::string>{R"("first")", R"("last")"}));
}

// A worker that has served a connection waits for the next one: clients one after another and
// more at once than there are waiting workers are all served, and a stop without a deadline
// does not wait out the idle workers' wait (30 s).
TEST_F(ServerTest, WorkersServeOneConnectionAfterAnotherAndEndPromptlyAtTheStop) {
  for (int i = 0; i < 5; ++i) {
    Client c(Path());
    EXPECT_EQ(c.Call(R"({"action":"check_master_key","data":)" + std::to_string(i) + "}"), Echo(std::to_string(i)));
  }
  {
    std::vector<std::unique_ptr<Client>> together;
    for (int i = 0; i < 4; ++i) together.push_back(std::make_unique<Client>(Path()));
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(together[i]->Call(R"({"action":"check_master_key","data":)" + std::to_string(10 + i) + "}"),
                Echo(std::to_string(10 + i)));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return handler_->After().size() == 9; }));
  auto closed = std::async(std::launch::async, [s = server_] { return s->Close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(15)), std::future_status::ready) << "the stop waited for idle workers";
  EXPECT_TRUE(closed.get());
}

TEST_F(ServerTest, UnusableRequestsGetInvalidRequestAndTheConnectionStays) {
  Client c(Path());
  for (const char* frame : {"", "not json", "[1]", R"({"action":5})", R"({"action":"nope"})", "{}"}) {
    EXPECT_EQ(c.Call(frame), kInvalidRequest) << "frame: " << frame;
  }
  EXPECT_EQ(c.Call(R"({"action":"check_master_key","data":{}})"), Echo("{}"));
  EXPECT_TRUE(log_.Contains("Fail to parse request ("));
  EXPECT_TRUE(log_.Contains("Request of unknown action (nope)"));
  // Clean-up runs after the reply is written, and only where a handler ran.
  EXPECT_TRUE(WaitUntil([&] { return !handler_->After().empty(); }));
  EXPECT_EQ(handler_->After(), std::vector<std::string>{Echo("{}")});
}

TEST_F(ServerTest, GetRandomKeyBeforeAuthIsRefusedInClear) {
  Client c(Path());
  EXPECT_EQ(c.Call(R"({"action":"get_random_key","data":{}})"), kActionRequires);
  EXPECT_TRUE(keyHandler_->Handled().empty());
  EXPECT_TRUE(keyHandler_->After().empty());
}

TEST_F(ServerTest, RequestWithoutDataReachesHandlerWithEmptyData) {
  Client c(Path());
  EXPECT_EQ(c.Call(R"({"action":"check_master_key"})"), Echo(""));
  EXPECT_EQ(c.Call(R"({"ACTION":"check_master_key","Data":null})"), Echo("null"));
  EXPECT_EQ(handler_->Handled(), (std::vector<std::string>{"", "null"}));
  // Each clean-up follows its written reply and sees what was sent.
  EXPECT_TRUE(WaitUntil([&] { return handler_->After().size() == 2u; }));
  EXPECT_EQ(handler_->After(), (std::vector<std::string>{Echo(""), Echo("null")}));
}

TEST_F(ServerTest, SuccessfulAuthEncryptsEveryLaterFrame) {
  Client c(Path());
  EXPECT_EQ(c.Call(R"({"action":"auth","data":{"username":"ok-k1"}})"),
            R"({"success":true,"error":{"code":0,"reason":""}})");
  EXPECT_EQ(c.Call(R"(<k1>{"action":"get_random_key","data":{"username":"u"}})"), "<k1>" + Echo(R"({"username":"u"})"));
  EXPECT_EQ(keyHandler_->Handled().size(), 1u);

  // A second auth travels through the first layer and stacks a second one on it.
  EXPECT_EQ(c.Call(R"(<k1>{"action":"auth","data":{"username":"ok-k2"}})"),
            R"(<k1>{"success":true,"error":{"code":0,"reason":""}})");
  EXPECT_EQ(c.Call(R"(<k1><k2>{"action":"check_master_key","data":2})"), "<k1><k2>" + Echo("2"));

  // A frame that the layers cannot read ends the connection.
  c.Send(R"({"action":"check_master_key","data":3})");
  EXPECT_EQ(c.Recv(), std::nullopt);
  EXPECT_TRUE(log_.WaitFor("channel closed unexpectedly (not a <k1> frame)"));
}

TEST_F(ServerTest, FailedAuthLeavesTheConnectionAsItWas) {
  Client c(Path());
  // The handshake refuses: its own reply, nothing more.
  EXPECT_EQ(c.Call(R"({"action":"auth","data":{"username":"bob"}})"),
            R"({"success":false,"error":{"code":8,"reason":"user disabled"}})");
  // The handshake succeeds but no layer can be made: no reply at all from the server.
  EXPECT_EQ(c.Call(R"({"action":"auth","data":{"username":"ok-nolayer"}})"),
            R"({"success":true,"error":{"code":0,"reason":""}})");
  EXPECT_EQ(c.Call(R"({"action":"get_random_key","data":{}})"), kActionRequires);
  EXPECT_TRUE(log_.Contains("SRP failed"));
  EXPECT_TRUE(log_.Contains("NewEncryptedChannel (bad key)"));
}

TEST_F(ServerTest, EachConnectionHasItsOwnWorker) {
  Client slow(Path());
  slow.Send(R"({"action":"check_login","data":1})");
  gate_->WaitForCaller();
  // While the first connection's handler is busy, another connection is answered.
  Client quick(Path());
  EXPECT_EQ(quick.Call(R"({"action":"check_master_key","data":2})"), Echo("2"));
  gate_->Open();
  EXPECT_EQ(slow.Recv(), Echo("1"));
}

}  // namespace
