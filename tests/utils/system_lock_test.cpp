/*
 * Tests the machine-wide lock that is a file in the data folder, against a second process, a
 * second thread and the service's stop signal. Holder runs a helper process that takes the file
 * and reports through a ready file; the tests then call EnterCritical with different limits and
 * let the helper go through a release file. The stop signal is process-wide, so it is reset around
 * each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fakes/child_process.hpp"
#include "fakes/temp_dir.hpp"
#include "utils/service_stop.hpp"
#include "utils/system_lock.hpp"

using namespace std::chrono_literals;

namespace {

// Another process holding the lock file until told to let go.
class Holder {
 public:
  // Returns only once the helper has created its ready file, so a test that follows can count on
  // the lock being taken. The wait is bounded, and the check after it tells a helper that never
  // got the lock from a slow one.
  Holder(const std::filesystem::path& lockFile, const fakes::TempDir& dir)
      : ready_(dir / "ready"),
        release_(dir / "release"),
        child_(LOCK_HOLDER_PATH, {lockFile.string(), ready_.string(), release_.string()}) {
    EXPECT_TRUE(child_.Started());
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(ready_) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_TRUE(std::filesystem::exists(ready_));
  }
  void Release() {
    if (released_) return;
    // Set before the wait so that the destructor, which also calls Release, does nothing after an
    // explicit release.
    released_ = true;
    fakes::WriteText(release_, "go");
    EXPECT_EQ(child_.Wait(60s), 0);
  }
  ~Holder() { Release(); }

 private:
  std::filesystem::path ready_, release_;
  fakes::ChildProcess child_;
  bool released_ = false;
};

class SystemLockTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::ResetServiceStopForTest(); }
  void TearDown() override { utils::ResetServiceStopForTest(); }
  fakes::DataFolder d;
  fakes::TempDir scratch;
};

TEST_F(SystemLockTest, LockFileLivesInTheDataFolderAndIsRemovedOnRelease) {
  auto lock = utils::NewSystemLock("OrbixIdentityAgentUserSync");
  ASSERT_TRUE(utils::EnterCritical(*lock, 5s));
  EXPECT_TRUE(std::filesystem::exists(d / "OrbixIdentityAgentUserSync"));
  ASSERT_TRUE(utils::LeaveCritical(*lock));
  EXPECT_FALSE(std::filesystem::exists(d / "OrbixIdentityAgentUserSync"));
}

TEST_F(SystemLockTest, AnotherProcessHoldingTheLockTimesOutThenFrees) {
  auto lock = utils::NewSystemLock("OrbixIdentityAgentUserSync");
  Holder holder(d / "OrbixIdentityAgentUserSync", scratch);
  auto start = std::chrono::steady_clock::now();
  auto st = utils::EnterCritical(*lock, 1s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), core::kFileLockLocked));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);  // three attempts of 500 ms

  // A negative limit waits for as long as it takes, so only this release can end the call below.
  // The thread is declared after holder and is therefore joined before holder's destructor runs.
  std::jthread releaser([&] { holder.Release(); });
  ASSERT_TRUE(utils::EnterCritical(*lock, -1s));
  ASSERT_TRUE(utils::LeaveCritical(*lock));
}

TEST_F(SystemLockTest, StopSignalAbortsBeforeTheNextAttempt) {
  auto lock = utils::NewSystemLock("OrbixIdentityAgentUserSync");
  Holder holder(d / "OrbixIdentityAgentUserSync", scratch);
  // The signal may fire before or during the wait. In both cases the result must be the abort
  // error and not the locked error that the limit of 60 s would give.
  std::jthread stopper([] { utils::FireServiceStop(); });
  auto st = utils::EnterCritical(*lock, 60s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), core::kServiceAborted));
}

TEST_F(SystemLockTest, ThreadsOfOneProcessExcludeEachOther) {
  auto lock = utils::NewSystemLock("OrbixIdentityAgentUserSync");
  auto fromAnotherThread = [&] {
    core::Status st = core::Ok();
    // Joined at once, so st can be read without a lock and the attempt is over before the test
    // goes on.
    std::thread([&] {
      // A limit of 0 s still makes one attempt, enough to tell a free lock from a held one.
      st = utils::EnterCritical(*lock, 0s);
      if (st) {
        EXPECT_TRUE(utils::LeaveCritical(*lock));
      }
    }).join();
    return st;
  };
  ASSERT_TRUE(utils::EnterCritical(*lock, 5s));
  auto held = fromAnotherThread();
  ASSERT_FALSE(held) << "a second thread entered while the first held the lock";
  EXPECT_TRUE(core::Is(held.error(), core::kFileLockLocked));
  ASSERT_TRUE(utils::LeaveCritical(*lock));
  EXPECT_TRUE(fromAnotherThread());
}

// The caller learns that it waits (to say so in its log) only when the lock is held elsewhere.
TEST_F(SystemLockTest, WaitingIsReportedOnlyWhenTheLockIsHeld) {
  auto lock = utils::NewSystemLock("OrbixIdentityAgentUserSync");
  std::atomic<int> waits{0};
  auto count = [&] { ++waits; };
  ASSERT_TRUE(utils::EnterCritical(*lock, 0s, count));
  ASSERT_TRUE(utils::LeaveCritical(*lock));
  EXPECT_EQ(waits, 0);

  Holder holder(d / "OrbixIdentityAgentUserSync", scratch);
  EXPECT_FALSE(utils::EnterCritical(*lock, 0s, count));
  EXPECT_EQ(waits, 1);
  // The helper lets go only after the second wait has been reported, which proves that the
  // callback runs while the caller is waiting. The count must then stay at 2, however many
  // attempts that wait took.
  std::jthread releaser([&] {
    while (waits < 2) std::this_thread::yield();
    holder.Release();
  });
  ASSERT_TRUE(utils::EnterCritical(*lock, 60s, count));
  EXPECT_EQ(waits, 2);
  ASSERT_TRUE(utils::LeaveCritical(*lock));
}

TEST_F(SystemLockTest, MissingDataFolderUsesTheBareName) {
  // The variable points at a folder that does not exist, so the lock path falls back to the name
  // alone, relative to the working directory.
  fakes::ScopedEnv env(fakes::kProgramDataEnv, (scratch / "absent").string());
  EXPECT_EQ(utils::getLockPath("OrbixIdentityAgentUserSync"), std::filesystem::path("OrbixIdentityAgentUserSync"));
}

}  // namespace
