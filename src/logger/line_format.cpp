/*
 * Builds a log line field by field in one string, in a fixed order from time to source place. Each
 * value passes the same quoting test, so an unquoted value holds no space or equals sign.
 */
#include "logger/line_format.hpp"

#include "core/format.hpp"

namespace logger {
namespace {

void AppendField(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  // An empty value counts as bare and leaves just "key=".
  if (NeedsQuoting(value)) {
    out += core::QuoteText(value);
  } else {
    out += value;
  }
}

}  // namespace

bool NeedsQuoting(std::string_view value) {
  for (char ch : value) {
    bool bare = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '.' || ch == '_' || ch == '/' || ch == '@' || ch == '^' || ch == '+';
    if (!bare) return true;
  }
  return false;
}

std::string FormatRfc3339(std::chrono::system_clock::time_point t, int utcOffsetSeconds) {
  using namespace std::chrono;
  // Adding the offset first makes the calendar fields local; floor, unlike a truncating cast, also
  // puts times before 1970 on the right second.
  auto local = floor<seconds>(t) + seconds(utcOffsetSeconds);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (utcOffsetSeconds == 0) return out + "Z";
  int zone = utcOffsetSeconds / 60;
  char sign = '+';
  // The sign is taken off before dividing, since / and % would otherwise both give negative parts:
  // -5400 seconds is -90 minutes and prints as "-01:30".
  if (zone < 0) {
    sign = '-';
    zone = -zone;
  }
  return out + fmt::format("{}{:02}:{:02}", sign, zone / 60, zone % 60);
}

std::string FormatEntry(const Entry& e) {
  std::string_view func = e.func;
  if (auto dot = func.find_last_of('.'); dot != std::string_view::npos) func.remove_prefix(dot + 1);
  std::string_view file = e.file;
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);

  std::string out;
  AppendField(out, "time", FormatRfc3339(e.time, e.utcOffsetSeconds));
  AppendField(out, "level", LevelName(e.level));
  if (!e.msg.empty()) AppendField(out, "msg", e.msg);
  AppendField(out, "func", func);
  // The colon before the line number means this value is always quoted.
  AppendField(out, "file", fmt::format("{}:{}", file, e.line));
  out += '\n';
  return out;
}

}  // namespace logger
