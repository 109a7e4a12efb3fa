#include "logger/level_file.hpp"

#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>

namespace logger {
namespace {

// A whole decimal integer with an optional sign, nothing around it.
std::optional<int> ParseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (neg) v = -v;
  // Levels past either end behave like the ends: everything or nothing is written.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

std::map<std::string, int> ParseLevelFile(std::string_view content) {
  std::map<std::string, int> levels;
  size_t start = 0;
  for (;;) {
    size_t end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && line.find('=', eq + 1) == std::string_view::npos) {
      if (auto level = ParseDecimal(line.substr(eq + 1))) levels[std::string(line.substr(0, eq))] = *level;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return levels;
}

}  // namespace logger
