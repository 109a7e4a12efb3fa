// The pipe's socket file and the pipe thread's life: creation, refusal, stale files, stop.
#include "ipc/pipe_thread.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/local_socket.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ipc_test::Client;
using ipc_test::WaitUntil;

// A socket file whose server is gone: a second name for a live socket, kept after the
// server closed.
void MakeStaleSocket(const fs::path& path) {
  auto live = platform::ListenLocal(path.parent_path() / "stale-origin");
  ASSERT_TRUE(live) << live.error().Message();
  fs::create_hard_link((*live)->Path(), path);
  live->reset();
  ASSERT_EQ(fs::symlink_status(path).type(), fs::file_type::socket);
}

TEST(LocalSocketTest, SocketIsOwnerOnlyAndGoneAfterClose) {
  ipc_test::PipeDir dir;
  auto l = platform::ListenLocal(dir / "p");
  ASSERT_TRUE(l) << l.error().Message();
  auto st = fs::symlink_status(dir / "p");
  EXPECT_EQ(st.type(), fs::file_type::socket);
  EXPECT_EQ(st.permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE((*l)->Close());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "p")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 0) << "neither the socket nor its lock file stays";
}

// Whether /proc/locks shows a process waiting for a lock on the file with this inode.
bool SomeoneWaitsOn(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string mark = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(mark) != std::string::npos) return true;
  }
  return false;
}

// A server that stops removes the lock file while a starting one waits for it: the waiter
// must not take the removed file's lock, which no longer excludes anybody.
TEST(LocalSocketTest, AStarterThatWaitedOnARemovedLockFileTakesTheNewOne) {
  ipc_test::PipeDir dir;
  const fs::path lockFile = dir / "p.lock";
  auto hold = [](const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    struct stat st {};
    ::fstat(fd, &st);
    return std::pair<int, ino_t>{fd, st.st_ino};
  };
  auto [oldFd, oldInode] = hold(lockFile);
  std::atomic<bool> listening{false};
  std::jthread starter([&] {
    auto l = platform::ListenLocal(dir / "p");
    EXPECT_TRUE(l) << l.error().Message();
    listening = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return SomeoneWaitsOn(oldInode); }));
  // As a stopping server does: remove the file while holding its lock; someone else takes a
  // new one at the same path before the old lock goes.
  ASSERT_EQ(::unlink(lockFile.c_str()), 0);
  auto [newFd, newInode] = hold(lockFile);
  ::close(oldFd);
  EXPECT_TRUE(WaitUntil([&] { return SomeoneWaitsOn(newInode); })) << "the starter went on under the removed lock";
  EXPECT_FALSE(listening);
  ::close(newFd);
  ASSERT_TRUE(WaitUntil([&] { return listening.load(); }));
}

TEST(LocalSocketTest, ReplacesOnlyASocketWhoseServerIsGone) {
  ipc_test::PipeDir dir;
  // A live server keeps its name.
  auto first = platform::ListenLocal(dir / "live");
  ASSERT_TRUE(first);
  auto second = platform::ListenLocal(dir / "live");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "listen " + (dir / "live").string() + ": Address already in use");
  auto c = platform::DialLocal(dir / "live");
  ASSERT_TRUE(c);
  EXPECT_TRUE((*first)->Accept()) << "the first server still serves the name";

  // A stale socket is replaced.
  MakeStaleSocket(dir / "stale");
  auto replaced = platform::ListenLocal(dir / "stale");
  ASSERT_TRUE(replaced) << replaced.error().Message();
  ASSERT_TRUE(platform::DialLocal(dir / "stale"));
  EXPECT_TRUE((*replaced)->Accept());

  // Anything else is left alone.
  fakes::WriteText(dir / "file", "keep me");
  auto blocked = platform::ListenLocal(dir / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(fakes::ReadText(dir / "file"), "keep me");
}

TEST(LocalSocketTest, CloseWakesAPendingAccept) {
  ipc_test::PipeDir dir;
  auto l = platform::ListenLocal(dir / "p");
  ASSERT_TRUE(l);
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
}

// Runs the pipe thread with recording handlers until the test stops it.
class PipeThreadTest : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds closeLimit) {
    ipc::Services services;
    services.handlers = ipc::Handlers{handler_, handler_, handler_, handler_, gate_, handler_};
    services.auth = ipc_test::FakeAuth();
    ipc::PipeThreadOptions options;
    options.pipeName = "velkorn-test";
    options.closeLimit = closeLimit;
    thread_ = std::jthread([this, services, options] {
      ipc::RunPipeThread(stop_.get_token(), services, options);
      done_ = true;
    });
  }
  void TearDown() override {
    gate_->Open();
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  fs::path Path() const { return dir_ / "velkorn-test"; }
  bool Serving() const { return fs::exists(fs::symlink_status(Path())); }

  ipc_test::LogCapture log_;
  ipc_test::PipeDir dir_;
  std::shared_ptr<ipc_test::RecordingHandler> handler_ = std::make_shared<ipc_test::RecordingHandler>();
  std::shared_ptr<ipc_test::GateHandler> gate_ = std::make_shared<ipc_test::GateHandler>();  // "check_login"
  std::stop_source stop_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

TEST_F(PipeThreadTest, ServesUntilStopped) {
  Start(std::chrono::hours(1));
  ASSERT_TRUE(WaitUntil([&] { return Serving(); }));
  {
    Client c(Path());
    EXPECT_EQ(c.Call(R"({"action":"check_master_key","data":{}})"), R"({"success":true,"data":{"data":"{}"}})");
  }
  stop_.request_stop();
  ASSERT_TRUE(WaitUntil([&] { return done_.load(); }));
  EXPECT_FALSE(Serving());
  const std::string text = log_.Text();
  for (const char* line :
       {"[ipcThread] start", "create ipc server", "ipc need to stop, stop handle", "[ipcThread] stopped"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST_F(PipeThreadTest, AnotherLiveServerKeepsThePipeClosedUntilStop) {
  auto other = platform::ListenLocal(Path());
  ASSERT_TRUE(other);
  Start(std::chrono::hours(1));
  EXPECT_TRUE(log_.WaitFor("create ipc server failed: listen " + Path().string() + ": Address already in use"));
  EXPECT_FALSE(done_) << "the thread lives on until the service stops";
  stop_.request_stop();
  ASSERT_TRUE(WaitUntil([&] { return done_.load(); }));
  ASSERT_TRUE(platform::DialLocal(Path())) << "the other server's socket is untouched";
}

TEST_F(PipeThreadTest, StaleSocketIsReplaced) {
  MakeStaleSocket(Path());
  Start(std::chrono::hours(1));
  ASSERT_TRUE(WaitUntil([&] { return platform::DialLocal(Path()).has_value(); }));
  Client c(Path());
  EXPECT_EQ(c.Call(R"({"action":"check_master_key","data":1})"), R"({"success":true,"data":{"data":"1"}})");
}

// A client waiting between requests cannot hold the stop; one whose request is being handled
// gets its answer (within the limit), and then its connection ends too.
TEST_F(PipeThreadTest, StopCutsIdleClientsAtOnceAndLetsARequestInProgressFinish) {
  Start(std::chrono::hours(1));
  ASSERT_TRUE(WaitUntil([&] { return Serving(); }));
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
  ASSERT_TRUE(WaitUntil([&] { return Serving(); }));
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
