// The pipe thread's life over the system's pipe: serving, refusal by a live server, stop.
#include "ipc/pipe_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "pipe_thread_fixture.hpp"
#include "platform/local_socket.hpp"
#include "test_support.hpp"

namespace {

using ipc_test::Client;
using ipc_test::PipeThreadTest;
using ipc_test::WaitUntil;

TEST(LocalListenerTest, CloseWakesAPendingAccept) {
  ipc_test::PipeDir dir;
  auto l = platform::ListenLocal(dir / "p");
  ASSERT_TRUE(l) << l.error().Message();
  std::atomic<bool> started{false};
  std::jthread acceptor([&] {
    started = true;
    auto c = (*l)->Accept();
    ASSERT_FALSE(c);
    EXPECT_TRUE(core::Is(c.error(), platform::kListenerClosed));
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  ASSERT_TRUE((*l)->Close());
  acceptor.join();
  auto later = (*l)->Accept();
  ASSERT_FALSE(later);
  EXPECT_TRUE(core::Is(later.error(), platform::kListenerClosed));
}

TEST_F(PipeThreadTest, ServesUntilStopped) {
  Start(std::chrono::hours(1));
  ASSERT_TRUE(StartedServing()) << log_.Text();
  {
    Client c(Path());
    EXPECT_EQ(c.Call(R"({"action":"check_master_key","data":{}})"), R"({"success":true,"data":{"data":"{}"}})");
  }
  // Said once, and only when a client could already connect.
  EXPECT_EQ(Listening(), std::vector<std::string>{"listening, serving"});
  stop_.request_stop();
  ASSERT_TRUE(WaitUntil([&] { return done_.load(); }));
  EXPECT_FALSE(Serving());
  const std::string text = log_.Text();
  for (const char* line :
       {"[ipcThread] start", "create ipc server", "ipc need to stop, stop handle", "[ipcThread] stopped"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// Whoever holds the name while the thread starts (another agent, a squatter) keeps the pipe
// closed only as long as it holds it: the thread tries again, saying the refusal once.
TEST_F(PipeThreadTest, AnotherLiveServerKeepsThePipeClosedUntilItLetsGo) {
  auto other = platform::ListenLocal(Path());
  ASSERT_TRUE(other);
  // It lets clients in and out, the thread's look at who holds the name among them.
  std::jthread acceptor([&] {
    while ((*other)->Accept()) {
    }
  });
  Start(std::chrono::hours(1), std::chrono::milliseconds(1));
  const std::string failed = "create ipc server failed: listen " + Path().string() + ": ";
  const auto refusals = [&] {
    int n = 0;
    for (const auto& m : log_.Messages()) n += m.rfind(failed, 0) == 0;
    return n;
  };
  // The failure is logged just before the callback hears of it: wait for both.
  ASSERT_TRUE(WaitUntil([&] { return refusals() > 0 && !Listening().empty(); })) << log_.Text();
  EXPECT_EQ(Listening(), std::vector<std::string>{"failed"});
  {
    auto c = platform::DialLocal(Path());
    ASSERT_TRUE(c) << "the other server no longer serves: " << c.error().Message();
  }
  ASSERT_TRUE((*other)->Close());
  acceptor.join();
  ASSERT_TRUE(WaitUntil([&] { return Listening().size() == 2; })) << log_.Text();
  EXPECT_EQ(Listening(), (std::vector<std::string>{"failed", "listening, serving"}));
  EXPECT_EQ(refusals(), 1) << log_.Text();
  EXPECT_TRUE(log_.Contains("create ipc server: serving after ")) << log_.Text();
  Client c(Path());
  EXPECT_EQ(c.Call(R"({"action":"check_master_key","data":{}})"), R"({"success":true,"data":{"data":"{}"}})");
}

// A client waiting between requests cannot hold the stop; one whose request is being handled
// gets its answer (within the limit), and then its connection ends too.
TEST_F(PipeThreadTest, StopCutsIdleClientsAtOnceAndLetsARequestInProgressFinish) {
  Start(std::chrono::hours(1));
  ASSERT_TRUE(StartedServing()) << log_.Text();
  Client idle(Path());
  EXPECT_EQ(idle.Call(R"({"action":"check_master_key","data":1})"), R"({"success":true,"data":{"data":"1"}})");
  Client busy(Path());
  busy.Send(R"({"action":"check_login","data":2})");
  gate_->WaitForCaller();

  stop_.request_stop();
  EXPECT_EQ(idle.Recv(), std::nullopt) << "the idle client was not cut";
  EXPECT_FALSE(done_) << "the thread ended before the request in progress";
  gate_->Open();
  EXPECT_EQ(busy.Recv(), R"({"success":true,"data":{"data":"2"}})");
  EXPECT_EQ(busy.Recv(), std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return done_.load(); }));
}

TEST_F(PipeThreadTest, StopCutsARequestStillRunningAfterTheLimit) {
  Start(std::chrono::milliseconds(0));
  ASSERT_TRUE(StartedServing()) << log_.Text();
  Client c(Path());
  c.Send(R"({"action":"check_login","data":1})");
  gate_->WaitForCaller();
  stop_.request_stop();
  // The worker still runs the handler; its client sees the stream end all the same.
  EXPECT_EQ(c.Recv(), std::nullopt);
  EXPECT_FALSE(done_);
  gate_->Open();
  ASSERT_TRUE(WaitUntil([&] { return done_.load(); }));
}

}  // namespace
