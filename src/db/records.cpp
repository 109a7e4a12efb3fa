/*
 * Converts activity record fields to and from their stored text: display arguments as JSON, log
 * times as date strings. ParseLogTime walks the text with one position shared by digits and
 * accept, which move it only on a match, so optional parts can be tried in turn.
 */
#include "db/records.hpp"

#include "core/json.hpp"

namespace db {
namespace {

using namespace std::chrono;

// Reads exactly n decimal digits at text[pos], advancing pos.
bool digits(std::string_view text, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

bool accept(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

std::string ActivityCtx::MarshalDisplayArgs() const {
  try {
    return core::json::Encode(DisplayArgs);
  } catch (...) {
    return "[]";
  }
}

void ActivityCtx::UnmarshalDisplayArgs(std::string_view text) {
  // Decoded into a separate value, so a failed parse cannot leave DisplayArgs half changed. The
  // caller is not told of the failure.
  std::optional<std::vector<std::string>> parsed;
  if (core::json::DecodeInto(text, parsed)) DisplayArgs = std::move(parsed);
}

std::string FormatLogTime(system_clock::time_point t) {
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor rounds towards the past, so times before 1970 still get a time of day that is not
  // negative: one second before the epoch is 1969-12-31 23:59:59.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ns - day};
  std::string fraction;
  if (auto sub = hms.subseconds().count(); sub != 0) {
    // Padding keeps the leading zeros: 5000000 ns becomes ".005000000", then ".005". The trimming
    // stops because sub is not zero.
    fraction = fmt::format(".{:09}", sub);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), fraction);
}

std::optional<system_clock::time_point> ParseLogTime(std::string_view text) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  long long frac = 0;
  minutes offset{0};
  if (!digits(text, pos, 4, y) || !accept(text, pos, '-') || !digits(text, pos, 2, mo) || !accept(text, pos, '-') ||
      !digits(text, pos, 2, d))
    return std::nullopt;
  if (accept(text, pos, ' ') || accept(text, pos, 'T')) {
    if (!digits(text, pos, 2, h) || !accept(text, pos, ':') || !digits(text, pos, 2, mi)) return std::nullopt;
    if (accept(text, pos, ':')) {
      if (!digits(text, pos, 2, s)) return std::nullopt;
      if (accept(text, pos, '.')) {
        int n = 0;
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++n) {
          // Digits past the ninth are consumed but dropped. Shorter fractions are scaled up below:
          // ".1234" gives 1234, then 123400000 ns.
          if (n < 9) frac = frac * 10 + (text[pos] - '0');
        }
        if (n == 0) return std::nullopt;
        for (; n < 9; ++n) frac *= 10;
      }
    }
    if (accept(text, pos, 'Z')) {
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      const bool negative = text[pos++] == '-';
      int oh = 0, om = 0;
      if (!digits(text, pos, 2, oh) || !accept(text, pos, ':') || !digits(text, pos, 2, om)) return std::nullopt;
      offset = hours(oh) + minutes(om);
      if (negative) offset = -offset;
    }
  }
  // Rejects trailing text, including a zone after a bare date, since a zone is read only after a
  // time.
  if (pos != text.size()) return std::nullopt;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses dates such as 30 February.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(frac);
  // Subtracting the offset gives UTC: 15:04:05+02:00 becomes 13:04:05. Text without a zone counts
  // as UTC.
  return time_point_cast<system_clock::duration>(local - offset);
}

}  // namespace db
