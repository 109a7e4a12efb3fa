#include "ipc/guess_throttle.hpp"

#include <algorithm>
#include <utility>

#include "core/stop.hpp"
#include "utils/service_stop.hpp"

namespace ipc {

namespace {

constexpr std::chrono::milliseconds kFirstDelay{250};
constexpr std::chrono::milliseconds kMaxDelay{4000};

class SteadyThrottleClock final : public ThrottleClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::nanoseconds d) override { (void)core::SleepFor(utils::ServiceStopToken(), d); }
};

std::mutex& globalLock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<GuessThrottle>& global() {
  static std::shared_ptr<GuessThrottle> t;
  return t;
}

}  // namespace

std::chrono::milliseconds GuessDelay(int wrongInARow) {
  if (wrongInARow <= 1) return std::chrono::milliseconds{0};
  // Past six doublings the cap is reached; stop shifting before it could overflow.
  const int doublings = std::min(wrongInARow - 2, 6);
  // The second wrong proof waits 250 ms, the third 500 ms, and the sixth 250 * 16 = 4000 ms; later
  // ones stay there.
  return std::min(kFirstDelay * (1 << doublings), kMaxDelay);
}

GuessThrottle::GuessThrottle(std::shared_ptr<ThrottleClock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<GuessThrottle::Entry> GuessThrottle::entry(std::string_view userID) {
  // Held for the lookup only, never during a delay, so one user's wait cannot block another's.
  std::lock_guard l(lock_);
  auto it = users_.find(userID);
  if (it == users_.end()) it = users_.emplace(std::string(userID), std::make_shared<Entry>()).first;
  return it->second;
}

// Held from its ticket's turn until destroyed, while the proof is judged and, when wrong, delayed.
class GuessThrottle::Turn {
 public:
  explicit Turn(Entry& e) : e_(e) {
    std::unique_lock l(e_.m);
    const std::uint64_t ticket = e_.nextTicket++;
    e_.turnPassed.wait(l, [&] { return e_.serving == ticket; });
  }
  ~Turn() {
    {
      std::lock_guard l(e_.m);
      ++e_.serving;
    }
    e_.turnPassed.notify_all();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Entry& e_;
};

ProofVerdict GuessThrottle::Judge(std::string_view userID, const std::function<ProofVerdict()>& judge) {
  auto e = entry(userID);
  Turn turn(*e);
  const auto now = clock_->Now();
  if (e->wrong > 0 && now - e->last > kGuessMemory) e->wrong = 0;
  const ProofVerdict verdict = judge();
  if (verdict == ProofVerdict::kRight) e->wrong = 0;
  if (verdict != ProofVerdict::kWrong) return verdict;
  ++e->wrong;
  e->last = now;
  // Still holding the turn: the next proof of this user is judged only after this reply.
  if (const auto delay = GuessDelay(e->wrong); delay.count() > 0) clock_->Sleep(delay);
  return verdict;
}

int GuessThrottle::WrongInARow(std::string_view userID) {
  auto e = entry(userID);
  Turn turn(*e);
  return e->wrong;
}

int GuessThrottle::InLine(std::string_view userID) {
  auto e = entry(userID);
  std::lock_guard l(e->m);
  return static_cast<int>(e->nextTicket - e->serving);
}

std::shared_ptr<GuessThrottle> Throttle() {
  std::lock_guard l(globalLock());
  auto& t = global();
  if (!t) t = std::make_shared<GuessThrottle>(std::make_shared<SteadyThrottleClock>());
  // Returned as a shared pointer, so a caller in the middle of Judge keeps its throttle alive when
  // a replacement is installed.
  return t;
}

ScopedGuessThrottle::ScopedGuessThrottle(std::shared_ptr<GuessThrottle> replacement) {
  std::lock_guard l(globalLock());
  previous_ = std::exchange(global(), std::move(replacement));
}

ScopedGuessThrottle::~ScopedGuessThrottle() {
  std::lock_guard l(globalLock());
  // Puts back what was installed before, so nested replacements must be destroyed in reverse
  // order.
  global() = std::move(previous_);
}

}  // namespace ipc
