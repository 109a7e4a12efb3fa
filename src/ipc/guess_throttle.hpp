#pragma once
// Wrong password proofs for one user are answered ever more slowly: the reply to the n-th wrong
// proof in a row waits GuessDelay(n). Proofs of one user are judged one at a time, in the order
// they arrive, so opening more connections does not let a client guess faster, and a right proof
// waits at most for the proofs already in front of it; other users are never held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ipc {

// Time as the throttle sees it; tests replace it so that nothing sleeps for real.
class ThrottleClock {
 public:
  virtual ~ThrottleClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Waits d; the agent's clock returns early once the service stops.
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
};

// The delay before the reply to the n-th wrong proof in a row (n >= 1): none after the first,
// then a quarter of a second doubling up to four seconds.
std::chrono::milliseconds GuessDelay(int wrongInARow);

// A run of wrong proofs older than this is forgotten.
inline constexpr std::chrono::minutes kGuessMemory{15};

// What judging a proof found. kRefused: the proof was not compared at all (its sign-in is refused
// for another reason), so it is neither counted nor delayed.
enum class ProofVerdict { kRight, kWrong, kRefused };

class GuessThrottle {
 public:
  explicit GuessThrottle(std::shared_ptr<ThrottleClock> clock);

  // Judges one proof of the user (by user id) with judge(), after the proofs of the same user
  // that arrived before it. A wrong proof is counted and held for its delay before this
  // returns; a right one clears the count.
  ProofVerdict Judge(std::string_view userID, const std::function<ProofVerdict()>& judge);

  // The wrong proofs in a row the user has now (tests and reports).
  int WrongInARow(std::string_view userID);
  // Proofs of the user being judged or waiting for their turn (tests and reports).
  int InLine(std::string_view userID);

 private:
  // The user's turn goes by ticket, in arrival order; wrong and last belong to the turn's holder.
  struct Entry {
    std::mutex m;
    std::condition_variable turnPassed;
    std::uint64_t nextTicket = 0;
    std::uint64_t serving = 0;
    int wrong = 0;
    std::chrono::steady_clock::time_point last{};
  };
  class Turn;
  std::shared_ptr<Entry> entry(std::string_view userID);

  std::shared_ptr<ThrottleClock> clock_;
  std::mutex lock_;
  // Only users whose proof was judged, so its size is bounded by the directory's users.
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> users_;
};

// The agent's throttle (or the one a test installed), on the steady clock.
std::shared_ptr<GuessThrottle> Throttle();

// Installs a replacement for Throttle() until destroyed (tests).
class ScopedGuessThrottle {
 public:
  explicit ScopedGuessThrottle(std::shared_ptr<GuessThrottle> replacement);
  ~ScopedGuessThrottle();
  ScopedGuessThrottle(const ScopedGuessThrottle&) = delete;
  ScopedGuessThrottle& operator=(const ScopedGuessThrottle&) = delete;

 private:
  std::shared_ptr<GuessThrottle> previous_;
};

}  // namespace ipc
