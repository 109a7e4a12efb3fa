#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/stop.hpp"
#include "core/wait_group.hpp"

using namespace std::chrono_literals;
using core::SendResult;

TEST(Channel, HandOverWaitsForTheReceiver) {
  core::Channel<int> ch(0);
  // Nobody receives: the value is withdrawn and never delivered.
  EXPECT_EQ(ch.Send(1, {}, 0ms), SendResult::kTimeout);
  EXPECT_FALSE(ch.TryReceive().has_value());

  std::jthread receiver([&] { EXPECT_EQ(ch.Receive().value_or(-1), 2); });
  EXPECT_EQ(ch.Send(2), SendResult::kSent);
}

// A receiver already waiting takes each value as it is sent: the sender needs no time at all
// (a sender that waited for the receiver to wake would miss its zero limit now and then), and a
// stop that comes with the last hand-over does not lose the value.
TEST(Channel, AWaitingReceiverTakesTheHandOverAtOnce) {
  constexpr int kValues = 300;
  core::Channel<int> ch(0);
  std::vector<int> got;
  std::jthread receiver([&](std::stop_token stop) {
    while (auto v = ch.Receive(stop)) got.push_back(*v);
  });
  for (int i = 0; i < kValues; ++i) {
    while (ch.WaitingReceivers() == 0) std::this_thread::yield();
    ASSERT_EQ(ch.Send(i, {}, 0ms), SendResult::kSent) << "hand-over " << i;
    if (i == kValues - 1) receiver.request_stop();
  }
  receiver.join();
  std::vector<int> expected(kValues);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected);
}

TEST(Channel, OnePlaceQueueHoldsOneValue) {
  core::Channel<int> ch(1);
  EXPECT_EQ(ch.Send(1, {}, 0ms), SendResult::kSent);
  EXPECT_EQ(ch.Send(2, {}, 10ms), SendResult::kTimeout);
  EXPECT_EQ(ch.Receive().value_or(-1), 1);
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(Channel, StopWakesBothSides) {
  core::Channel<int> ch(0);
  std::stop_source stop;
  std::jthread sender([&] { EXPECT_EQ(ch.Send(1, stop.get_token()), SendResult::kStopped); });
  std::jthread receiver([&] {
    core::Channel<int> empty(1);
    EXPECT_FALSE(empty.Receive(stop.get_token()).has_value());
  });
  while (ch.Size() == 0) std::this_thread::yield();
  // A nonzero Size() shows that the sender's value is pending, so the stop has a send to withdraw.
  // The receiver may not be waiting yet; it must come back empty either way.
  stop.request_stop();
  sender.join();
  receiver.join();
  EXPECT_FALSE(ch.TryReceive().has_value());
}

// A send on a stopped token fails even where there is room or a receiver waits: whoever stopped
// may be the one who would take the value.
TEST(Channel, SendOnAStoppedTokenIsRefused) {
  std::stop_source stop;
  stop.request_stop();
  core::Channel<int> roomy(1);
  EXPECT_EQ(roomy.Send(1, stop.get_token()), SendResult::kStopped);
  EXPECT_EQ(roomy.Size(), 0u);

  core::Channel<int> direct(0);
  std::stop_source receiverStop;
  std::optional<int> got;
  std::jthread receiver([&] { got = direct.Receive(receiverStop.get_token()); });
  while (direct.WaitingReceivers() == 0) std::this_thread::yield();
  EXPECT_EQ(direct.Send(2, stop.get_token()), SendResult::kStopped);
  receiverStop.request_stop();
  receiver.join();
  EXPECT_FALSE(got.has_value());
}

// A receiver stopped while it waits in a hand-over slot leaves the slot: a later sender finds
// nobody to hand to and its value is not lost to a receiver that is gone.
TEST(Channel, AStoppedReceiverGivesUpItsHandOverSlot) {
  core::Channel<int> ch(0);
  std::stop_source stop;
  std::optional<int> got{-1};
  std::jthread receiver([&] { got = ch.Receive(stop.get_token()); });
  while (ch.WaitingReceivers() == 0) std::this_thread::yield();
  stop.request_stop();
  receiver.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(ch.WaitingReceivers(), 0u);
  EXPECT_EQ(ch.Send(1, {}, 0ms), SendResult::kTimeout);
  EXPECT_FALSE(ch.TryReceive().has_value());
}

// Threads that meet before each round, with a mutex and a condition only: under Wine the MinGW
// build's std::barrier, whose atomic waits have no futex there, hung in this test.
class Meeting {
 public:
  explicit Meeting(int parties) : parties_(parties) {}
  void ArriveAndWait() {
    std::unique_lock l(m_);
    const unsigned round = round_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++round_;
      l.unlock();
      cv_.notify_all();
      return;
    }
    cv_.wait(l, [&] { return round_ != round; });
  }

 private:
  const int parties_;
  std::mutex m_;
  std::condition_variable cv_;
  int arrived_ = 0;
  unsigned round_ = 0;
};

// A receiver, a stopper and a sender with no time to wait meet at a barrier each round and then
// act after spins of random length, so every order of hand-over, wake-up and stop comes up: a
// value reported sent is the one received, an unsent one is received by nobody, and a receiver
// that returns at once with a handed value leaves nothing the sender still touches.
TEST(Channel, HandOverRacingAStopDeliversExactlyTheSentValues) {
  constexpr int kRounds = 10000;
  core::Channel<int> ch(0);
  std::vector<std::stop_source> stops(kRounds);
  std::vector<std::optional<int>> got(kRounds);
  std::vector<SendResult> sent(kRounds);
  Meeting meet(3);
  auto party = [&](unsigned seed, auto act) {
    return std::jthread([&meet, seed, act] {
      std::minstd_rand rng(seed);
      for (int r = 0; r < kRounds; ++r) {
        meet.ArriveAndWait();
        volatile unsigned sink = 0;
        for (unsigned spin = rng() % 2000; spin > 0; --spin) sink = sink + spin;
        act(r);
      }
    });
  };
  {
    std::jthread receiver = party(1, [&](int r) { got[r] = ch.Receive(stops[r].get_token()); });
    std::jthread stopper = party(2, [&](int r) { stops[r].request_stop(); });
    std::jthread sender = party(3, [&](int r) { sent[r] = ch.Send(r, {}, 0ms); });
  }
  // Rounds that went wrong, by kind, so a fault reads as one line and not as thousands.
  std::vector<int> sentNotReceived, receivedNotSent, otherResult;
  for (int r = 0; r < kRounds; ++r) {
    if (sent[r] == SendResult::kSent) {
      if (got[r] != std::optional<int>(r)) sentNotReceived.push_back(r);
    } else if (sent[r] != SendResult::kTimeout) {
      otherResult.push_back(r);
    } else if (got[r].has_value()) {
      receivedNotSent.push_back(r);
    }
  }
  auto first = [](const std::vector<int>& rounds) { return rounds.empty() ? -1 : rounds.front(); };
  EXPECT_TRUE(sentNotReceived.empty()) << sentNotReceived.size() << " rounds, first " << first(sentNotReceived);
  EXPECT_TRUE(receivedNotSent.empty()) << receivedNotSent.size() << " rounds, first " << first(receivedNotSent);
  EXPECT_TRUE(otherResult.empty()) << otherResult.size() << " rounds, first " << first(otherResult);
  EXPECT_FALSE(ch.TryReceive().has_value());
  EXPECT_EQ(ch.WaitingReceivers(), 0u);
}

TEST(Channel, CloseFailsSendersAndDrainsReceivers) {
  core::Channel<int> ch(1);
  ASSERT_EQ(ch.Send(7), SendResult::kSent);
  ch.Close();
  EXPECT_EQ(ch.Send(8), SendResult::kClosed);
  EXPECT_EQ(ch.Receive().value_or(-1), 7);
  EXPECT_FALSE(ch.Receive().has_value());
}

// Senders and receivers wake each other: every value arrives exactly once, with and without room.
TEST(Channel, ManySendersAndReceiversDeliverEveryValueOnce) {
  constexpr int kSenders = 3, kReceivers = 3, kEach = 400;
  for (size_t capacity : {0u, 1u}) {
    SCOPED_TRACE(capacity);
    core::Channel<int> ch(capacity);
    std::vector<std::vector<int>> got(kReceivers);
    {
      std::vector<std::jthread> receivers;
      for (int r = 0; r < kReceivers; ++r) {
        receivers.emplace_back([&ch, &mine = got[r]] {
          while (auto v = ch.Receive()) mine.push_back(*v);
        });
      }
      {
        // The inner scope joins the senders before Close runs; closing earlier would turn pending
        // sends into kClosed.
        std::vector<std::jthread> senders;
        for (int s = 0; s < kSenders; ++s) {
          senders.emplace_back([&ch, s] {
            for (int i = 0; i < kEach; ++i) EXPECT_EQ(ch.Send(s * kEach + i), SendResult::kSent);
          });
        }
      }
      ch.Close();
    }
    std::vector<int> all;
    for (const auto& part : got) all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end());
    // Sender s sends s * 400 + i, so the last value is 2 * 400 + 399 = 1199 and the sorted result
    // must be 0 to 1199 without gaps or repeats.
    std::vector<int> expected(kSenders * kEach);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
  }
}

TEST(Stop, SleepForEndsEarlyOnStop) {
  std::stop_source stop;
  EXPECT_TRUE(core::SleepFor(stop.get_token(), 1ms));
  stop.request_stop();
  // The stop is already requested, so the hour must not be waited out.
  EXPECT_FALSE(core::SleepFor(stop.get_token(), 1h));
}

TEST(WaitGroup, WaitsForEveryDone) {
  core::WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ms));
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(1ms));
  std::jthread a([&] { wg.Done(); });
  std::jthread b([&] { wg.Done(); });
  wg.Wait();
  EXPECT_EQ(wg.Count(), 0);
}
