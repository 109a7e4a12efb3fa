// Wrong password proofs for one user are answered ever more slowly, on the throttle's own
// clock, and never hold another user's sign-in.
#include "ipc/guess_throttle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/wait.hpp"
#include "signin_support.hpp"

namespace {

using namespace std::chrono_literals;
using ipc_test::ErrorOf;
using ipc_test::FakeThrottleClock;
using ipc_test::PipeClient;
using ipc_test::RunSignIn;
constexpr auto kRight = ipc::ProofVerdict::kRight;
constexpr auto kWrong = ipc::ProofVerdict::kWrong;

TEST(GuessThrottle, DelaysGrowPerUserUpToTheCapAndResetOnSuccessOrAfterAQuietSpell) {
  struct Step {
    const char* user;
    bool good;
    std::chrono::nanoseconds before;  // clock moved on before this proof
    std::chrono::milliseconds delay;  // the wait before its reply
    int wrongAfter;
  };
  const std::vector<Step> steps = {
      {"u-alice", false, 0s, 0ms, 1},       // the first wrong proof is answered at once
      {"u-alice", false, 0s, 250ms, 2},
      {"u-alice", false, 0s, 500ms, 3},
      {"U-ALICE", false, 0s, 0ms, 1},       // user ids are compared exactly: another user
      {"u-bob", true, 0s, 0ms, 0},          // other users are never held or counted
      {"u-alice", false, 0s, 1000ms, 4},
      {"u-alice", false, 0s, 2000ms, 5},
      {"u-alice", false, 0s, 4000ms, 6},
      {"u-alice", false, 0s, 4000ms, 7},    // capped
      {"u-alice", false, 0s, 4000ms, 8},
      {"u-alice", true, 0s, 0ms, 0},        // a good proof is never delayed and clears the run
      {"u-alice", false, 0s, 0ms, 1},
      {"u-alice", false, 14min, 250ms, 2},  // within the memory the run goes on
      {"u-alice", false, 16min, 0ms, 1},    // a run older than that is forgotten
  };
  auto clock = std::make_shared<FakeThrottleClock>();
  ipc::GuessThrottle throttle(clock);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " (" + s.user + ")");
    clock->Advance(s.before);
    const auto sleepsBefore = clock->Sleeps().size();
    const auto start = clock->Now();
    EXPECT_EQ(throttle.Judge(s.user, [&] { return s.good ? kRight : kWrong; }), s.good ? kRight : kWrong);
    EXPECT_EQ(clock->Now() - start, s.delay);
    EXPECT_EQ(clock->Sleeps().size() - sleepsBefore, s.delay.count() > 0 ? 1u : 0u);
    EXPECT_EQ(throttle.WrongInARow(s.user), s.wrongAfter);
  }
  // Far beyond the cap the delay neither overflows nor grows.
  EXPECT_EQ(ipc::GuessDelay(1000000), 4000ms);
}

TEST(GuessThrottle, AProofRefusedUnjudgedIsNeitherCountedNorDelayed) {
  auto clock = std::make_shared<FakeThrottleClock>();
  ipc::GuessThrottle throttle(clock);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(throttle.Judge("u-alice", [] { return kWrong; }), kWrong);
  const auto sleeps = clock->Sleeps().size();
  EXPECT_EQ(throttle.Judge("u-alice", [] { return ipc::ProofVerdict::kRefused; }), ipc::ProofVerdict::kRefused);
  EXPECT_EQ(clock->Sleeps().size(), sleeps);
  EXPECT_EQ(throttle.WrongInARow("u-alice"), 2);
}

// Six connections keep guessing one user's password, each guessing again as soon as it has its
// answer; a right proof that arrives while one guess waits out its delay and five are in line is
// judged right after those five, not after guesses that came later.
TEST(GuessThrottle, ProofsOfOneUserAreJudgedInArrivalOrder) {
  constexpr int kGuessers = 6;
  auto clock = std::make_shared<FakeThrottleClock>();
  ipc::GuessThrottle throttle(clock);
  ASSERT_EQ(throttle.Judge("u-alice", [] { return kWrong; }), kWrong);  // the next wrong one waits
  std::mutex m;
  std::vector<std::string> order;
  auto judged = [&](const std::string& who, ipc::ProofVerdict v) {
    return [&, who, v] {
      std::lock_guard l(m);
      order.push_back(who);
      return v;
    };
  };
  std::atomic<bool> done{false}, rightJudged{false};
  std::vector<std::jthread> threads;
  // Ends the guessing before the threads are joined, also when an assertion gives up early.
  struct End {
    std::atomic<bool>& done;
    FakeThrottleClock& clock;
    ~End() {
      done = true;
      clock.Release();
    }
  } end{done, *clock};
  clock->Hold();
  for (int i = 0; i < kGuessers; ++i) {
    threads.emplace_back([&, who = "guess " + std::to_string(i)] {
      while (!done) throttle.Judge("u-alice", judged(who, kWrong));
    });
    // One at a time, so the order of arrival is known; the first holds the turn asleep.
    ASSERT_TRUE(fakes::WaitFor([&] { return throttle.InLine("u-alice") == i + 1 && clock->Asleep() == 1; }, 60s));
  }
  threads.emplace_back([&] {
    EXPECT_EQ(throttle.Judge("u-alice", judged("right", kRight)), kRight);
    rightJudged = true;
  });
  ASSERT_TRUE(fakes::WaitFor([&] { return throttle.InLine("u-alice") == kGuessers + 1; }, 60s));
  clock->Release();
  ASSERT_TRUE(fakes::WaitFor([&] { return rightJudged.load(); }, 60s));
  done = true;
  std::lock_guard l(m);
  std::vector<std::string> expected;
  for (int i = 0; i < kGuessers; ++i) expected.push_back("guess " + std::to_string(i));
  expected.push_back("right");
  ASSERT_GE(order.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + kGuessers + 1), expected);
}

class GuessThrottleSignIn : public ipc_test::SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    broker_->Add(ipc_test::DirectoryUser("u-1001-alice", "alice", "correct horse"));
    broker_->Add(ipc_test::DirectoryUser("u-1002-bob", "Bob O'Brien-Smith", "bob's own pass"));
  }
};

TEST_F(GuessThrottleSignIn, ManyConnectionsGuessNoFasterWhileAnotherUserSignsInAtOnce) {
  constexpr int kGuesses = 6;
  // The reply time of every wrong guess, on the throttle's clock, read as the reply arrives.
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> answered;
  std::vector<ipc_test::Json> errors;
  // The first delayed reply is held until bob has signed in.
  throttleClock_->Hold();
  struct ReleaseAtEnd {
    FakeThrottleClock& c;
    ~ReleaseAtEnd() { c.Release(); }
  } release{*throttleClock_};
  const auto start = throttleClock_->Now();
  std::vector<std::jthread> guessers;
  for (int i = 0; i < kGuesses; ++i) {
    guessers.emplace_back([&, i] {
      PipeClient c(Path());
      // Several spellings of the name: one user all the same.
      auto r = RunSignIn(c, i % 2 ? "ALICE" : "alice", "guess " + std::to_string(i));
      std::lock_guard l(m);
      answered.push_back(throttleClock_->Now());
      errors.push_back(r.challenge["error"]);
    });
  }
  // One wrong guess is waiting out its delay, and no other guess of alice is being judged.
  ASSERT_TRUE(fakes::WaitFor([&] { return throttleClock_->Asleep() == 1; }, 60s));

  auto bob = std::async(std::launch::async, [&] {
    PipeClient c(Path());
    return RunSignIn(c, "bob o'brien-smith", "bob's own pass");
  });
  ASSERT_EQ(bob.wait_for(60s), std::future_status::ready) << "bob was held behind alice's guesses";
  EXPECT_TRUE(bob.get().key);
  EXPECT_EQ(throttleClock_->Sleeps().size(), 1u) << "bob's sign-in was delayed";
  EXPECT_EQ(throttleClock_->Asleep(), 1);
  {
    std::lock_guard l(m);
    EXPECT_LE(answered.size(), 1u) << "a delayed guess was answered before its delay";
  }

  throttleClock_->Release();
  guessers.clear();
  ASSERT_EQ(answered.size(), static_cast<std::size_t>(kGuesses));
  for (const auto& e : errors) EXPECT_EQ(e, ErrorOf(3, "challenge failed"));
  // The k-th reply comes no sooner than the delays of every wrong guess up to it.
  std::sort(answered.begin(), answered.end());
  std::chrono::nanoseconds due{0};
  std::vector<std::chrono::nanoseconds> expected;
  for (int k = 1; k <= kGuesses; ++k) {
    due += ipc::GuessDelay(k);
    if (ipc::GuessDelay(k).count() > 0) expected.push_back(ipc::GuessDelay(k));
    EXPECT_GE(answered[k - 1] - start, due) << "reply " << k;
  }
  EXPECT_EQ(throttleClock_->Sleeps(), expected);

  // The right password goes through at once and clears the run.
  PipeClient c(Path());
  EXPECT_TRUE(RunSignIn(c, "alice", "correct horse").key);
  EXPECT_EQ(ipc::Throttle()->WrongInARow("u-1001-alice"), 0);
}

}  // namespace
