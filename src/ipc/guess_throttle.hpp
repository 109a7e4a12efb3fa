#pragma once
// Wrong password proofs for one user are answered ever more slowly: the reply to the n-th wrong
// proof in a row waits GuessDelay(n). Proofs of one user are judged one at a time, so opening
// more connections does not let a client guess faster; other users are never held.
#include <chrono>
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

class GuessThrottle {
 public:
  explicit GuessThrottle(std::shared_ptr<ThrottleClock> clock);

  // Judges one proof of the user (by user id) with good(), waiting while another proof of the
  // same user is being judged. A wrong proof is counted and held for its delay before this
  // returns false; a good one clears the count.
  bool Judge(std::string_view userID, const std::function<bool()>& good);

  // The wrong proofs in a row the user has now (tests and reports).
  int WrongInARow(std::string_view userID);

 private:
  struct Entry {
    std::mutex turn;  // held while a proof of this user is judged and, when wrong, delayed
    int wrong = 0;
    std::chrono::steady_clock::time_point last{};
  };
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
