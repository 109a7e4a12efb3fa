#include "user/names.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace user {

namespace {

// Largest cut <= want that does not fall inside a UTF-8 sequence.
std::size_t boundaryAtOrBefore(std::string_view s, std::size_t want) {
  std::size_t cut = std::min(want, s.size());
  while (cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

bool SameUsername(std::string_view a, std::string_view b) { return platform::SameAccountName(a, b); }

core::Result<std::string> NameForRename(std::string_view pattern, std::string_view name, int i) {
  if (i == 0) return std::string(name);
  try {
    std::string result = fmt::format(fmt::runtime(pattern), name, i);
    std::string_view shortened = name;
    // Formatting again after each cut also covers a pattern that uses the name twice.
    while (result.size() > kMaxUsernameBytes && !shortened.empty()) {
      const std::size_t excess = result.size() - kMaxUsernameBytes;
      const std::size_t keep = shortened.size() > excess ? shortened.size() - excess : 0;
      shortened = shortened.substr(0, boundaryAtOrBefore(shortened, keep));
      result = fmt::format(fmt::runtime(pattern), shortened, i);
    }
    return result;
  } catch (const fmt::format_error& e) {
    return core::Fail(core::Errorf("invalid rename pattern {} ({})", pattern, e.what()));
  }
}

}  // namespace user
