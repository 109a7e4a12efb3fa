/*
 * Keeps one process-wide append file for error text. Opening it installs the file, writes a start
 * line with the wall time and the time since process start, and may then redirect standard error
 * to the same path. Until a file is installed, writes fail.
 */
#include "logger/stderr_file.hpp"

#include <atomic>
#include <memory>

#include "platform/file.hpp"
#include "platform/stdio.hpp"

namespace logger {
namespace {

constexpr unsigned kStdErrFilePerm = 0600;

// Writers take no lock; the pointer is swapped atomically so a late writer never sees a
// half-closed file. Never destroyed, so crash-time writes during exit stay valid.
std::atomic<std::shared_ptr<platform::File>>& StdErrFile() {
  static auto* file = new std::atomic<std::shared_ptr<platform::File>>;
  return *file;
}

const std::chrono::steady_clock::time_point g_processStart = std::chrono::steady_clock::now();

// The zone offset as Go-style "-0700", or "+hh[mm]" when standing in for a missing abbreviation.
std::string Offset(int utcOffsetSeconds, bool dropZeroMinutes) {
  int zone = utcOffsetSeconds / 60;
  char sign = '+';
  if (zone < 0) {
    sign = '-';
    zone = -zone;
  }
  // 19800 seconds is 330 minutes, "+0530" in both forms; 3600 gives "+0100", or "+01" when zero
  // minutes are dropped.
  if (dropZeroMinutes && zone % 60 == 0) return fmt::format("{}{:02}", sign, zone / 60);
  return fmt::format("{}{:02}{:02}", sign, zone / 60, zone % 60);
}

core::Status Open(const std::filesystem::path& path, bool redirect) {
  auto f = platform::File::Open(path, platform::FileMode::kAppend, kStdErrFilePerm);
  if (!f) return core::Fail(f.error());
  // Installed before the start line is written, because WriteStderrFile finds the file through
  // this pointer. A failed open has returned above and leaves the earlier file in use.
  StdErrFile().store(std::make_shared<platform::File>(std::move(*f)));

  auto now = std::chrono::system_clock::now();
  auto zone = platform::LocalZoneAt(now);
  auto mono = std::chrono::steady_clock::now() - g_processStart;
  (void)WriteStderrFile(fmt::format("\n\nInit at {}\n", FormatInitTime(now, zone.utcOffsetSeconds, zone.abbreviation, mono)));

  if (redirect) return platform::RedirectStdErr(path, kStdErrFilePerm);
  return {};
}

}  // namespace

std::string FormatInitTime(std::chrono::system_clock::time_point t, int utcOffsetSeconds,
                           std::string_view zoneAbbreviation, std::chrono::nanoseconds monotonic) {
  using namespace std::chrono;
  auto local = sys_time<nanoseconds>(duration_cast<nanoseconds>(t.time_since_epoch())) + seconds(utcOffsetSeconds);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};

  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (auto frac = hms.subseconds().count(); frac != 0) {
    // Nine digits keep the leading zeros: 5000000 ns becomes "005000000", then ".005" once the
    // trailing zeros go.
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  out += " " + Offset(utcOffsetSeconds, false) + " ";
  out += zoneAbbreviation.empty() ? Offset(utcOffsetSeconds, true) : std::string(zoneAbbreviation);

  int64_t m = monotonic.count();
  char sign = m < 0 ? '-' : '+';
  // Negating the smallest int64_t would overflow, so one is added before the negation and given
  // back in unsigned arithmetic.
  uint64_t mag = m < 0 ? static_cast<uint64_t>(-(m + 1)) + 1 : static_cast<uint64_t>(m);
  out += fmt::format(" m={}{}.{:09}", sign, mag / 1000000000, mag % 1000000000);
  return out;
}

core::Status InitStdErrFile(const std::filesystem::path& path) { return Open(path, true); }

core::Status UseStdErrFileForTest(const std::filesystem::path& path) { return Open(path, false); }

void CloseStdErrFileForTest() { StdErrFile().store(nullptr); }

core::Result<size_t> WriteStderrFile(std::string_view text) {
  // This reference keeps the file open through the write even if the pointer is swapped or cleared
  // meanwhile.
  auto f = StdErrFile().load();
  if (!f) return core::Fail("invalid argument");
  std::string line(text);
  // Text and line end go out in one Write call, and the returned size counts these two bytes as
  // well.
  line += "\r\n";
  if (auto st = f->Write(line); !st) return core::Fail(st.error());
  return line.size();
}

}  // namespace logger
