#pragma once
// One log entry as one line of key=value pairs:
//   time="2024-05-01T10:00:00+02:00" level=info msg="Service started" func=Run file="service.cpp:42"
#include <chrono>
#include <string>
#include <string_view>

#include "logger/logger.hpp"

namespace logger {

struct Entry {
  std::chrono::system_clock::time_point time;
  int utcOffsetSeconds = 0;  // local zone at time
  Level level = Level::kInfo;
  std::string_view msg;
  std::string_view func;  // may be qualified; only the part after the last dot is shown
  std::string_view file;  // may be a full path; only the base name is shown
  int line = 0;
};

// The whole line, ending with a line feed; msg is left out when empty.
std::string FormatEntry(const Entry& e);

// RFC 3339 with seconds: "2024-05-01T10:00:00+02:00", or "...Z" at offset zero.
std::string FormatRfc3339(std::chrono::system_clock::time_point t, int utcOffsetSeconds);

// True unless the value is only letters, digits and + - . / @ ^ _.
bool NeedsQuoting(std::string_view value);

}  // namespace logger
