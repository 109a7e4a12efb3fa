// The pipe's Unix socket file and its lock file: permissions, removal, stale files, starters
// taking turns; how a waiting read sleeps.
#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ipc/pipe_thread.hpp"
#include "ipc/pipe_thread_fixture.hpp"
#include "ipc/test_support.hpp"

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

// The text of one field of /proc/self/task/TID/status, empty when there is none.
std::string TaskStatus(pid_t tid, const std::string& field) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  }
  return "";
}

long VoluntarySwitches(pid_t tid) {
  const std::string n = TaskStatus(tid, "voluntary_ctxt_switches");
  return n.empty() ? -1 : std::stol(n);
}

bool Asleep(pid_t tid) { return TaskStatus(tid, "State").find("S (sleeping)") != std::string::npos; }

// A worker waits for the client's next request right after answering; the client then reads
// the answer, which gives the worker's socket room to write again. That must not wake the
// waiting worker: it sleeps once and wakes once, for the request.
TEST(LocalSocketTest, AWaitingReadSleepsUntilInputNotWhenThePeerReadsOurData) {
  ipc_test::PipeDir dir;
  auto listener = platform::ListenLocal(dir / "p");
  ASSERT_TRUE(listener) << listener.error().Message();
  auto client = platform::DialLocal(dir / "p");
  ASSERT_TRUE(client) << client.error().Message();
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server) << server.error().Message();
  const std::string_view answer[] = {"the answer"};
  ASSERT_TRUE((*server)->Write(answer));

  std::atomic<pid_t> tid{0};
  std::atomic<long> before{-1};
  std::string request;
  std::thread worker([&] {
    before = VoluntarySwitches(::gettid());
    tid = ::gettid();
    char buf[64];
    auto n = (*server)->Read(buf);
    if (n) request.assign(buf, *n);
  });
  const auto sleeps = [&] { return VoluntarySwitches(tid) - before; };
  ASSERT_TRUE(WaitUntil([&] { return tid != 0 && Asleep(tid) && sleeps() >= 1; }));

  char buf[64];
  auto got = (*client)->Read(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string_view(buf, *got), "the answer");
  // A wrongly woken reader goes back to sleep at once; give it the chance before the request
  // comes (the wait ends early when it does).
  WaitUntil([&] { return sleeps() >= 2; }, std::chrono::milliseconds(200));
  EXPECT_EQ(sleeps(), 1) << "the waiting read was woken by the client reading what it was sent";
  const std::string_view next[] = {"next request"};
  ASSERT_TRUE((*client)->Write(next));
  worker.join();
  EXPECT_EQ(request, "next request");

  ASSERT_TRUE((*server)->Close());
  EXPECT_FALSE((*server)->Read(buf)) << "a read after close fails rather than waits";
}

using ipc_test::PipeThreadTest;

TEST_F(PipeThreadTest, StaleSocketIsReplaced) {
  MakeStaleSocket(Path());
  Start(std::chrono::hours(1));
  ASSERT_TRUE(WaitUntil([&] { return platform::DialLocal(Path()).has_value(); }));
  Client c(Path());
  EXPECT_EQ(c.Call(R"({"action":"check_master_key","data":1})"), R"({"success":true,"data":{"data":"1"}})");
}

}  // namespace
