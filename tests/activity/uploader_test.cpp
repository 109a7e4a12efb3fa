/*
 * Runs RunUploader on its own thread against a fake conversation and a temporary cache, and steps
 * it from one pause to the next. The uploader waits for the Connected flag and the pending flag,
 * lists a batch, sends it, deletes it once taken, and then sleeps through the injected gate. A
 * test waits for the nth pause, checks the cache, the sent messages and the log while the uploader
 * is held there, and then releases it. The thread uses the gate, the wait group and the database,
 * so it has to be joined before the fixture's clean-up.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity/journal.hpp"
#include "activity/pending.hpp"
#include "activity/uploader.hpp"
#include "core/json.hpp"
#include "core/wait_group.hpp"
#include "fake_conversation.hpp"
#include "journal_fixture.hpp"
#include "protocol/records.hpp"
#include "utils/flag_watcher.hpp"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Stands in for the uploader's pause: records each requested length and holds the uploader
// until the test lets it go (or its stop fires).
class PauseGate {
 public:
  // Called on the uploader's thread. The result is true only when a release ended the pause and no
  // stop was requested; a stop gives false even if a release was available as well.
  bool Sleep(std::stop_token st, std::chrono::nanoseconds d) {
    std::unique_lock lock(m_);
    requested_.push_back(d);
    cv_.notify_all();
    // Releases are counted, so one given before the uploader gets here is not lost. The wait
    // returns the predicate's value, which is false when the stop ended it with no release left.
    const bool released = cv_.wait(lock, st, [&] { return releases_ > 0; });
    if (released) --releases_;
    return released && !st.stop_requested();
  }
  // Lets one pause finish; two calls let two finish, whether they are under way or still to come.
  void Release() {
    std::lock_guard lock(m_);
    ++releases_;
    cv_.notify_all();
  }
  // Counts the pauses requested since the gate was made, including finished ones, so the second
  // pause is awaited with 2. Gives false after 30 seconds.
  bool WaitForPauses(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 30s, [&] { return requested_.size() >= n; });
  }
  // Returns a copy made under the lock, so a test can walk through it while the uploader adds
  // more.
  std::vector<std::chrono::nanoseconds> requested() {
    std::lock_guard lock(m_);
    return requested_;
  }

 private:
  std::mutex m_;
  // The wait that takes a stop token exists only on condition_variable_any, not on
  // condition_variable.
  std::condition_variable_any cv_;
  std::vector<std::chrono::nanoseconds> requested_;
  int releases_ = 0;
};

class UploaderTest : public activity_test::JournalTest {
 protected:
  // The uploader must be gone before the base class resets the database and the flags it works
  // with.
  void TearDown() override {
    StopUploader();
    activity_test::JournalTest::TearDown();
  }

  void StartUploader() {
    // Counted before the thread exists, so the group cannot read zero while the thread is still
    // starting. RunUploader has to balance it, which StopUploader checks after the join.
    wg_.Add(1);
    activity::UploaderOptions options;
    options.sleep = [this](std::stop_token st, std::chrono::nanoseconds d) { return gate_.Sleep(st, d); };
    // The options are copied into the thread's function because the local object is gone once this
    // method returns.
    thread_ = std::jthread([this, options](std::stop_token st) { activity::RunUploader(wg_, st, options); });
  }
  void StopUploader() {
    // Some tests stop the uploader themselves and TearDown calls this again, so a second call has
    // to do nothing.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    EXPECT_EQ(wg_.Count(), 0);
  }

  // Names start again at user0 on each call. Within one call the number gives the order of
  // insertion, which the batch test uses to check that the oldest go first.
  static void AddLogins(int n) {
    for (int i = 0; i < n; ++i) {
      db::ActivityCtx r;
      r.Level = 0;
      r.LogTime = std::chrono::system_clock::now();
      r.Actor = "user" + std::to_string(i);
      r.Event = "user_login_succeeded";
      r.DisplayArgs = Args{"user" + std::to_string(i), "PC-1"};
      activity::AddToCache(std::move(r));
    }
  }

  static std::vector<protocol::ActivityMessage> Decode(const activity_test::FakeConversation::Sent& s) {
    EXPECT_EQ(s.channel, "log");
    auto list = core::json::Decode<std::vector<protocol::ActivityMessage>>(s.payload);
    EXPECT_TRUE(list) << s.payload;
    // A payload that cannot be decoded becomes an empty list, so the caller's size checks fail
    // without reading a missing value.
    return list ? *list : std::vector<protocol::ActivityMessage>{};
  }

  // Waits until the pending flag reads clear: the uploader found the cache empty.
  static bool WaitForIdle() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (activity::PendingActivity().Get()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  activity_test::ConversationFixture fixture_;
  activity_test::FakeConversation& conv_ = fixture_.conversation();
  PauseGate gate_;
  core::WaitGroup wg_;
  // Declared last and so destroyed first: its destructor joins the thread while the gate and the
  // wait group still exist.
  std::jthread thread_;
};

TEST_F(UploaderTest, SendsTheCacheInBatchesOfAHundredWithAPauseBetween) {
  AddLogins(250);
  utils::Flags().Set({utils::Connected});
  StartUploader();

  ASSERT_TRUE(gate_.WaitForPauses(1));
  // The uploader is held in its pause, so these numbers stand still: one batch of 100 is sent and
  // 250 - 100 = 150 remain.
  ASSERT_EQ(conv_.sent().size(), 1u);
  EXPECT_EQ(Cached().size(), 150u);
  gate_.Release();
  ASSERT_TRUE(gate_.WaitForPauses(2));
  ASSERT_EQ(conv_.sent().size(), 2u);
  EXPECT_EQ(Cached().size(), 50u);
  gate_.Release();
  // The last batch of 50 is followed by a pause too. Only the listing after it finds the cache
  // empty, clears the pending flag and goes back to waiting without a fourth pause.
  ASSERT_TRUE(gate_.WaitForPauses(3));
  gate_.Release();
  ASSERT_TRUE(WaitForIdle());

  auto sent = conv_.sent();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::size_t> sizes;
  std::vector<std::string> actors;
  for (const auto& s : sent) {
    auto list = Decode(s);
    sizes.push_back(list.size());
    for (const auto& m : list) actors.push_back(m.Actor);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  ASSERT_EQ(actors.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(actors[i], "user" + std::to_string(i));  // oldest first
  EXPECT_TRUE(Cached().empty());
  for (auto d : gate_.requested()) EXPECT_EQ(d, std::chrono::seconds(60));
  EXPECT_EQ(gate_.requested().size(), 3u);

  StopUploader();
  EXPECT_TRUE(Logged("[activity upload thread] start"));
  EXPECT_TRUE(Logged("[activity upload thread] stop"));
}

TEST_F(UploaderTest, UnrenderableRecordsAreLeftOutAndDeletedWithTheirBatch) {
  auto add = [](std::string event, int level, Args args) {
    db::ActivityCtx r;
    r.Level = level;
    // The odd 123 milliseconds must reappear in the payload's timestamp, which counts milliseconds
    // since the epoch.
    r.LogTime = std::chrono::system_clock::time_point(1714568645123ms);
    r.Actor = "alice";
    r.Event = std::move(event);
    r.DisplayArgs = std::move(args);
    activity::AddToCache(std::move(r));
  };
  add("user_privilege_changed", 0, {"bob", "admin", "general user"});  // [3] has no argument
  add("no_such_event", 0, {"x"});
  add("user_login_failed", 7, {"alice", "PC-1"});
  utils::Flags().Set({utils::Connected});
  StartUploader();

  ASSERT_TRUE(gate_.WaitForPauses(1));
  auto sent = conv_.sent();
  ASSERT_EQ(sent.size(), 1u);
  // Only the third record can be rendered. Its level 7 has no name and goes out as an empty string
  // instead of making the record fail.
  EXPECT_EQ(sent[0].payload,
            R"([{"level":"","timestamp":1714568645123,"actor":"alice","event":"alice has failed to sign in to PC-1."}])");
  // The two records left out are deleted with the one that was sent; if they stayed, each later
  // listing would return them again.
  EXPECT_TRUE(Cached().empty());
  EXPECT_TRUE(Logged("convert to activity message failed: ActivityCtx{ID:1, "));
  EXPECT_TRUE(Logged("convert to activity message failed: ActivityCtx{ID:2, "));
}

TEST_F(UploaderTest, AllUnrenderableBatchGoesOutEmptyAndIsDeleted) {
  db::ActivityCtx r;
  r.Event = "no_such_event";
  activity::AddToCache(r);
  utils::Flags().Set({utils::Connected});
  StartUploader();

  ASSERT_TRUE(gate_.WaitForPauses(1));
  auto sent = conv_.sent();
  ASSERT_EQ(sent.size(), 1u);
  // A batch with nothing to render is still sent, as an empty list, and its record is deleted once
  // the message is taken.
  EXPECT_EQ(sent[0].payload, "[]");
  EXPECT_TRUE(Cached().empty());
}

TEST_F(UploaderTest, RecordsStayCachedWhenTheConversationDoesNotTakeThem) {
  AddLogins(3);
  // Failures are used up in the order queued: the first try is dropped, the second times out and
  // the third goes through.
  conv_.FailNext(websocket::kMessageDropped);
  conv_.FailNext(core::kWebsocketTimeout);
  utils::Flags().Set({utils::Connected});
  StartUploader();

  ASSERT_TRUE(gate_.WaitForPauses(1));
  EXPECT_EQ(Cached().size(), 3u);
  EXPECT_TRUE(Logged("upload activity failed: websocket conversation stopped, message dropped"));
  // The flag stays set after a failed send, so the uploader tries again after the pause without
  // needing a new event.
  EXPECT_TRUE(activity::PendingActivity().Get());
  gate_.Release();

  ASSERT_TRUE(gate_.WaitForPauses(2));
  EXPECT_EQ(Cached().size(), 3u);
  EXPECT_TRUE(Logged("upload activity failed: websocket timeout"));
  gate_.Release();

  // The third try is taken and the same three records go out.
  ASSERT_TRUE(gate_.WaitForPauses(3));
  EXPECT_TRUE(Cached().empty());
  auto sent = conv_.sent();
  // Failed tries do not appear among the sent messages, so the third try is the only entry.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Decode(sent[0]).size(), 3u);
}

TEST_F(UploaderTest, NothingLeavesWithoutACloudSession) {
  AddLogins(2);
  StartUploader();
  // New records raise the pending flag while the uploader waits, and that alone must not start an
  // upload.
  AddLogins(3);
  // Give a wrong uploader time to act; a right one keeps waiting for the session.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(conv_.attempts(), 0);
  EXPECT_EQ(Cached().size(), 5u);

  utils::Flags().Set({utils::Connected});
  ASSERT_TRUE(gate_.WaitForPauses(1));
  ASSERT_EQ(conv_.sent().size(), 1u);
  // Both groups go out together, 2 + 3 = 5, because the cache is listed only once the session is
  // there.
  EXPECT_EQ(Decode(conv_.sent()[0]).size(), 5u);
  EXPECT_TRUE(Cached().empty());
}

TEST_F(UploaderTest, RecordsLeftByAnEarlierRunGoOutWithoutWaitingForANewEvent) {
  // In the cache from an earlier run; the pending flag as a new process starts with it.
  AddLogins(2);
  // AddLogins has just raised the flag, so it is put back to the value a new atomicSetter holds.
  // If that value were false, the uploader would wait for a new event and the first pause would
  // never come.
  activity::PendingActivity().Set(activity::atomicSetter{}.Get());
  utils::Flags().Set({utils::Connected});
  StartUploader();
  ASSERT_TRUE(gate_.WaitForPauses(1));
  ASSERT_EQ(conv_.sent().size(), 1u);
  EXPECT_EQ(Decode(conv_.sent()[0]).size(), 2u);
  EXPECT_TRUE(Cached().empty());
}

TEST_F(UploaderTest, AFailedListingKeepsThePendingFlagAndPauses) {
  AddLogins(1);
  // The record is already stored, so nothing is held in memory; the reset only makes the listing
  // fail.
  db::ActivityDb().ResetForTest();
  utils::Flags().Set({utils::Connected});
  StartUploader();

  ASSERT_TRUE(gate_.WaitForPauses(1));
  EXPECT_TRUE(Logged("ListActivityCache: "));
  // Clearing the flag here would leave the stored record unsent until some later event raised it
  // again.
  EXPECT_TRUE(activity::PendingActivity().Get());
  EXPECT_EQ(conv_.attempts(), 0);
  EXPECT_EQ(gate_.requested()[0], std::chrono::seconds(60));
}

TEST_F(UploaderTest, StopEndsEveryWait) {
  // Waiting for the session.
  StartUploader();
  // StopUploader joins the thread, so a wait that ignored the stop would hang the test here.
  StopUploader();
  // Waiting for a record.
  utils::Flags().Set({utils::Connected});
  // Nothing has been recorded yet and the fixture cleared the pending flag, so a connected
  // uploader has nothing to send.
  StartUploader();
  StopUploader();
  // Pausing after a batch.
  AddLogins(1);
  StartUploader();
  ASSERT_TRUE(gate_.WaitForPauses(1));
  StopUploader();
  EXPECT_EQ(wg_.Count(), 0);
}

}  // namespace
