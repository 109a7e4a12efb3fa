#pragma once
// Watches for error-level entries so the log tails go to the cloud at most once a day, and no
// sooner than 10 seconds after the first error (which lets the entries around it land first).
#include <chrono>
#include <functional>
#include <mutex>

#include "logger/logger.hpp"

namespace logger {

using Clock = std::function<std::chrono::system_clock::time_point()>;
inline std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

inline constexpr std::chrono::seconds kReportDelay{10};
inline constexpr std::chrono::hours kReportInterval{24};

class ErrorReport {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  explicit ErrorReport(Clock now = SystemNow) : now_(std::move(now)) {}

  // Remembers the time of the first error since the last report.
  void NotifyErrorFired();
  bool NeedReport();
  // A report was sent at t: the next one waits a day and needs a new error.
  void SetLastErrorSent(TimePoint t);

  void SetClock(Clock now);
  void Reset();

 private:
  std::mutex lock_;
  Clock now_;
  TimePoint firstUnreported_{};  // zero: none since the last report
  TimePoint lastReport_{};       // zero: none since the process started
};

// The process-wide state behind the free functions.
ErrorReport& ProcessErrorReport();

void NotifyErrorFired();
bool NeedReport();
void SetLastErrorSent(std::chrono::system_clock::time_point t);

// Attached to every component logger; sees entries from panic to debug that passed the
// logger's level, and lets the error-level ones start the report clock.
struct Hook {
  static bool Fires(Level level) { return static_cast<int>(level) <= static_cast<int>(Level::kDebug); }
  static void Fire(Level level) {
    if (static_cast<int>(level) <= static_cast<int>(Level::kError)) NotifyErrorFired();
  }
};

}  // namespace logger
