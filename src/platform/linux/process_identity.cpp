#include "platform/process_identity.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(::getpid()); }

std::optional<std::uint64_t> ProcessStartStamp(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  // The command name in parentheses may hold spaces and parentheses; the fields follow the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Field 3 is the state, field 22 the start time in clock ticks after boot.
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return std::nullopt;  // ended, not yet reaped
  for (int i = 4; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t stamp = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), stamp);
  if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
  return stamp;
}

}  // namespace platform
