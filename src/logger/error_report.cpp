/*
 * Keeps two times under one lock, the first unreported error and the last report, and decides from
 * them whether a report is due. Asking changes neither; recording a sent report clears the pending
 * error.
 */
#include "logger/error_report.hpp"

namespace logger {

void ErrorReport::NotifyErrorFired() {
  std::lock_guard lock(lock_);
  if (firstUnreported_ == TimePoint{}) firstUnreported_ = now_();
}

bool ErrorReport::NeedReport() {
  std::lock_guard lock(lock_);
  if (firstUnreported_ == TimePoint{}) return false;
  TimePoint now = now_();
  // An error at 12:00:00 is due from 12:00:10, but after a report at 09:00 nothing is due until
  // 09:00 the next day.
  if (lastReport_ != TimePoint{} && now - lastReport_ < kReportInterval) return false;
  return now - firstUnreported_ >= kReportDelay;
}

void ErrorReport::SetLastErrorSent(TimePoint t) {
  std::lock_guard lock(lock_);
  lastReport_ = t;
  firstUnreported_ = TimePoint{};
}

void ErrorReport::SetClock(Clock now) {
  std::lock_guard lock(lock_);
  // Calling an empty std::function throws, so a null clock restores the system one.
  now_ = now ? std::move(now) : Clock(SystemNow);
}

void ErrorReport::Reset() {
  std::lock_guard lock(lock_);
  firstUnreported_ = TimePoint{};
  lastReport_ = TimePoint{};
}

ErrorReport& ProcessErrorReport() {
  static auto* report = new ErrorReport;  // never destroyed: loggers may fire during exit
  return *report;
}

void NotifyErrorFired() { ProcessErrorReport().NotifyErrorFired(); }
bool NeedReport() { return ProcessErrorReport().NeedReport(); }
void SetLastErrorSent(std::chrono::system_clock::time_point t) { ProcessErrorReport().SetLastErrorSent(t); }

}  // namespace logger
