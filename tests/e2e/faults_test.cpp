// Faults around the agent: the cloud going away, bad local state, stops in the middle of work,
// floods on the pipe, a refusing proxy. Each time the agent keeps serving and loses nothing.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/stop.hpp"
#include "platform/local_socket.hpp"
#include "sandbox.hpp"

namespace {

using e2e::Contains;
using e2e::Count;
using e2e::DirectoryUser;
using e2e::Process;
using e2e::Sandbox;
using e2e::WaitFor;
using namespace std::chrono_literals;

const DirectoryUser kAlice{"u-alice", "alice", "alice-pw-7Hq", "Alice Archer", "Active", "general"};

// The agent's line for a session that has connected to the cloud.
int Connections(const std::string& log) {
  static const std::regex connected("connect to server '[^']*' success");
  return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), connected), std::sregex_iterator()));
}

// alice has a local account, the directory knows her, the agent is approved and has adopted her.
void StartWithAlice(Sandbox& box) {
  box.AddLocalAccount("alice", 1000, "alice (local)", "users");
  box.StartApproved({kAlice});
  ASSERT_TRUE(WaitFor([&] { return Contains(box.AccountLine("passwd", "alice"), "Alice Archer"); })) << box.AgentLog();
}

TEST(Faults, CloudDroppingTheConnectionIsFollowedByAReconnect) {
  Sandbox box;
  StartWithAlice(box);
  for (int round = 0; round < 2; ++round) {
    const auto mark = box.Mark();
    ASSERT_EQ(box.Admin({"disconnect", "--device", box.Device()}).rc, 0);
    ASSERT_TRUE(WaitFor([&] { return Connections(box.AgentLogSince(mark)) == 1; })) << box.AgentLogSince(mark);
    ASSERT_TRUE(WaitFor([&] { return box.Cred({"status"}).rc == 0; })) << box.AgentLog();
  }
  EXPECT_EQ(box.SignIn("alice", kAlice.password).rc, 0);
}

// The cloud fails halfway through the answer to a sync: the session ends, and the next session's
// sync applies the change.
TEST(Faults, SyncAnswerCutShortIsRedoneByTheNextSession) {
  Sandbox box;
  StartWithAlice(box);
  ASSERT_EQ(box.Admin({"set-user", "--user", "alice", "--full-name", "Alice Renamed"}).rc, 0);
  ASSERT_EQ(box.Admin({"cut", "--channel", "user"}).rc, 0);
  ASSERT_EQ(box.Admin({"user-changed", "--user", "alice"}).rc, 0);
  ASSERT_TRUE(WaitFor([&] { return Contains(fakes::ReadText(box.Root() / "logs" / "devcloud.out"), "cut short and the connection closed"); }));
  EXPECT_TRUE(WaitFor([&] { return Contains(box.AccountLine("passwd", "alice"), "Alice Renamed"); })) << box.AgentLog();
  EXPECT_EQ(box.SignIn("alice", kAlice.password).rc, 0);
}

TEST(Faults, DamagedVerifierDatabaseIsRebuiltAtStart) {
  Sandbox box;
  StartWithAlice(box);
  ASSERT_EQ(box.StopAgent(), 0);
  fakes::WriteText(box.D() / "data" / "verifier.db", std::string(8192, '\x5a'));

  box.StartAgent();
  ASSERT_TRUE(WaitFor([&] { return box.Cred({"status"}).rc == 0; })) << box.AgentLog();
  EXPECT_EQ(box.SignIn("alice", kAlice.password).rc, 0);
  // The rebuilt database holds alice again: she signs in with the directory silent.
  ASSERT_EQ(box.Admin({"notify", "--action", "fullsync", "--device", box.Device()}).rc, 0);
  ASSERT_EQ(box.Admin({"silence", "--seconds", "120"}).rc, 0);
  EXPECT_TRUE(WaitFor([&] { return box.SignIn("alice", kAlice.password).rc == 0; })) << box.AgentLog();
}

TEST(Faults, StopDuringASignInEndsPromptlyAndLeavesNothingBehind) {
  Sandbox box;
  StartWithAlice(box);
  fakes::WriteText(box.D() / "login_timeout", "30");
  ASSERT_EQ(box.Admin({"silence", "--seconds", "120"}).rc, 0);
  Process signin({CREDCLIENT_PATH, "signin", "--user", "alice", "--password-stdin"}, box.Env(),
                 box.Root() / "logs" / "stopped-signin.out", kAlice.password + "\n");
  ASSERT_TRUE(WaitFor([&] { return Contains(box.AgentLog(), "srp: sync data"); })) << box.AgentLog();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(box.StopAgent(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(signin.Wait(30s), 0);

  // No lock or socket left over blocks the next start.
  fakes::WriteText(box.D() / "login_timeout", "1");
  ASSERT_EQ(box.Admin({"silence", "--seconds", "0"}).rc, 0);
  box.StartAgent();
  ASSERT_TRUE(WaitFor([&] { return box.Cred({"status"}).rc == 0; })) << box.AgentLog();
  EXPECT_EQ(box.SignIn("alice", kAlice.password).rc, 0);
}

TEST(Faults, FloodOfIdleConnectionsAndASlowClientDoNotStopSignIns) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);  // inherited by the agent
  const int flood = files.rlim_cur >= 4096 ? 1000 : 200;

  Sandbox box;
  StartWithAlice(box);
  const auto pipe = box.Root() / "run" / "velkorn-service";
  std::vector<std::unique_ptr<platform::LocalConnection>> idle;
  for (int i = 0; i < flood; ++i) {
    auto c = platform::DialLocal(pipe);
    ASSERT_TRUE(c) << i << ": " << c.error().Message();
    idle.push_back(std::move(*c));
  }
  auto slow = platform::DialLocal(pipe);
  ASSERT_TRUE(slow);
  std::jthread dribble([&](std::stop_token stop) {
    const std::string request = R"({"action":"check_master_key"})";
    for (char ch : request) {
      const std::string_view part[1] = {std::string_view(&ch, 1)};
      if (!(*slow)->Write(part) || !core::SleepFor(stop, 1s)) return;
    }
  });
  EXPECT_EQ(box.SignIn("alice", kAlice.password).rc, 0);
  EXPECT_EQ(box.Cred({"status"}).rc, 0);
  dribble.request_stop();
  dribble.join();
  // Every connection still open has its worker; the stop still ends within its limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(box.StopAgent(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  for (auto& c : idle) (void)c->Close();
}

// The agent runs out of descriptors under a flood of clients: accept fails for a while, and the
// pipe serves again once the flood is gone.
TEST(Faults, DescriptorExhaustionOnlyPausesThePipe) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  mine.rlim_cur = std::max<rlim_t>(mine.rlim_cur, std::min<rlim_t>(mine.rlim_max, 4096));
  Sandbox box;
  {
    // The agent and the tools started now inherit a small table; the test keeps a large one.
    rlimit small = mine;
    small.rlim_cur = 160;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
    StartWithAlice(box);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  }
  ASSERT_FALSE(testing::Test::HasFatalFailure());

  const auto pipe = box.Root() / "run" / "velkorn-service";
  std::vector<std::unique_ptr<platform::LocalConnection>> flood;
  for (int i = 0; i < 400 && !Contains(box.AgentLog(), "accept failed"); ++i) {
    auto c = platform::DialLocal(pipe);
    ASSERT_TRUE(c) << i << ": " << c.error().Message();
    flood.push_back(std::move(*c));
  }
  ASSERT_TRUE(WaitFor([&] { return Contains(box.AgentLog(), "accept failed"); })) << box.AgentLog();
  // The flood lasts a while: whatever the agent does meanwhile runs with its table full. (Only
  // the fault's exposure depends on this pause, never the outcome with a sound agent.)
  std::this_thread::sleep_for(2s);
  for (auto& c : flood) (void)c->Close();
  flood.clear();

  EXPECT_TRUE(WaitFor([&] { return box.SignIn("alice", kAlice.password).rc == 0; })) << box.AgentLog();
  EXPECT_TRUE(Contains(box.AgentLog(), "accept works again")) << box.AgentLog();
  EXPECT_EQ(box.StopAgent(), 0);
}

TEST(Faults, RefusingProxyKeepsThePipeServingUntilTheProxyIsGone) {
  Sandbox box;
  box.StartCloud({kAlice});
  box.Enroll();
  // A port nothing listens on: every CONNECT is refused.
  box.StartAgent({"HTTPS_PROXY=http://127.0.0.1:9"});
  ASSERT_TRUE(WaitFor([&] { return Contains(box.AgentLog(), "create connection failed"); })) << box.AgentLog();
  auto status = box.Cred({"status"});
  EXPECT_EQ(status.rc, 4) << status.out;
  ASSERT_EQ(box.StopAgent(), 0);
  EXPECT_EQ(Connections(box.AgentLog()), 0);

  const auto mark = box.Mark();
  box.StartAgent();
  ASSERT_TRUE(WaitFor([&] { return Connections(box.AgentLogSince(mark)) == 1; })) << box.AgentLogSince(mark);
}

}  // namespace

namespace {

TEST(Faults, LogFileSizeLimitOnlyCostsLogLines) {
  Sandbox box;
  box.AddLocalAccount("alice", 1000, "alice (local)", "users");
  box.StartCloud({kAlice});
  box.Enroll();
  // The limit is inherited by the agent: its log soon cannot grow, as on a full disk.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Above what the databases grow to in this run, so only the log meets the limit.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  box.StartAgent();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

  ASSERT_EQ(box.Admin({"set-status", "--device", box.Device(), "--status", "updated", "--notify", "approve"}).rc, 0);
  ASSERT_TRUE(WaitFor([&] { return box.Cred({"status"}).rc == 0; })) << box.AgentLog();
  for (int i = 0; i < 1000 && std::filesystem::file_size(box.D() / "log/service.log") < small.rlim_cur; ++i) {
    ASSERT_EQ(box.Cred({"check-login", "--pid", std::to_string(i)}).rc, 0);
  }
  EXPECT_GE(std::filesystem::file_size(box.D() / "log/service.log"), small.rlim_cur - 2048);
  EXPECT_TRUE(box.Agent().Running());
  EXPECT_EQ(box.SignIn("alice", kAlice.password).rc, 0) << box.AgentLog();
  EXPECT_EQ(box.StopAgent(), 0);
}

// Another process holding a lock (lock_holder's arguments before its ready and release files),
// until Release.
class LockHolder {
 public:
  LockHolder(Sandbox& box, std::vector<std::string> what)
      : ready_(box.Root() / "lock-ready"), release_(box.Root() / "lock-release"),
        holder_(command(std::move(what)), box.Env(), box.Root() / "logs" / "lock_holder.out") {
    std::filesystem::remove(release_);
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(ready_); }));
  }
  ~LockHolder() { Release(); }
  void Release() {
    fakes::WriteText(release_, "go");
    holder_.Wait(30s);
    std::filesystem::remove(ready_);
  }

  // The machine-wide account lock of the agent in box.
  static std::vector<std::string> AccountLock(Sandbox& box) {
    return {(box.D() / "OrbixIdentityAgentUserSync").string()};
  }
  // An exclusive transaction on the activity database of the agent in box.
  static std::vector<std::string> ActivityDatabase(Sandbox& box) {
    return {"--sqlite", (box.D() / "activity.db").string()};
  }

 private:
  std::vector<std::string> command(std::vector<std::string> what) const {
    what.insert(what.begin(), LOCK_HOLDER_PATH);
    what.push_back(ready_.string());
    what.push_back(release_.string());
    return what;
  }

  std::filesystem::path ready_, release_;
  Process holder_;
};

TEST(Faults, AccountLockHeldElsewhereDelaysTheSyncButNotTheSignIns) {
  Sandbox box;
  StartWithAlice(box);

  LockHolder lock(box, LockHolder::AccountLock(box));
  ASSERT_EQ(box.Admin({"set-user", "--user", "alice", "--full-name", "Alice Renamed"}).rc, 0);
  const auto mark = box.Mark();
  ASSERT_EQ(box.Admin({"user-changed", "--user", "alice"}).rc, 0);
  // The sync waits for the lock, then gives up after its limit.
  ASSERT_TRUE(WaitFor([&] { return Contains(box.AgentLogSince(mark), "lock user.SyncCritical is held elsewhere"); }))
      << box.AgentLogSince(mark);
  ASSERT_TRUE(WaitFor([&] { return Contains(box.AgentLogSince(mark), "lock user.SyncCritical, file lock is locked"); }))
      << box.AgentLogSince(mark);
  EXPECT_TRUE(Contains(box.AccountLine("passwd", "alice"), "Alice Archer"));
  EXPECT_EQ(box.SignIn("alice", kAlice.password).rc, 0);

  lock.Release();
  ASSERT_EQ(box.Admin({"user-changed", "--user", "alice"}).rc, 0);
  EXPECT_TRUE(WaitFor([&] { return Contains(box.AccountLine("passwd", "alice"), "Alice Renamed"); })) << box.AgentLog();
}

TEST(Faults, StopWhileASyncWaitsForTheAccountLockIsPrompt) {
  Sandbox box;
  StartWithAlice(box);

  {
    // The holder keeps the lock until the end of this block, after the stop: the sync never gets it.
    LockHolder lock(box, LockHolder::AccountLock(box));
    const auto mark = box.Mark();
    ASSERT_EQ(box.Admin({"user-changed", "--user", "alice"}).rc, 0);
    ASSERT_TRUE(WaitFor([&] { return Contains(box.AgentLogSince(mark), "lock user.SyncCritical is held elsewhere"); }))
        << box.AgentLogSince(mark);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(box.StopAgent(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(Contains(box.AgentLogSince(mark), "lock user.SyncCritical, service aborted")) << box.AgentLogSince(mark);
  }
  // The lock the agent waited for is free again: the next start syncs as usual.
  box.StartAgent();
  ASSERT_TRUE(WaitFor([&] { return box.Cred({"status"}).rc == 0; })) << box.AgentLog();
  EXPECT_EQ(box.SignIn("alice", kAlice.password).rc, 0);
}

// Sign-in records made while another process locks the activity database are held in memory,
// stored once the database is free (at the latest when the agent stops) and uploaded.
TEST(Faults, ActivityRecordsOutliveALockedActivityDatabase) {
  Sandbox box;
  StartWithAlice(box);
  {
    LockHolder lock(box, LockHolder::ActivityDatabase(box));
    EXPECT_EQ(box.SignIn("alice", kAlice.password).rc, 0);
    ASSERT_TRUE(WaitFor([&] { return Contains(box.AgentLog(), "records held for a retry"); })) << box.AgentLog();
  }
  ASSERT_EQ(box.StopAgent(), 0);
  EXPECT_FALSE(Contains(box.AgentLog(), "activity records lost")) << box.AgentLog();

  box.StartAgent();
  ASSERT_TRUE(WaitFor([&] { return box.Cred({"status"}).rc == 0; })) << box.AgentLog();
  EXPECT_EQ(box.SignIn("alice", kAlice.password).rc, 0);
  auto signIns = [&] { return Count(box.Uploads("log"), "alice has signed in to"); };
  EXPECT_TRUE(WaitFor([&] { return signIns() == 2; }, 150s)) << box.Uploads("log") << box.AgentLog();
}

}  // namespace
