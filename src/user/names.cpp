#include "user/names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace user {

namespace {

// The next code point of s from i, simply case-folded; an invalid byte stands for itself,
// offset past the code point range so it never equals a real character.
UChar32 nextFolded(std::string_view s, int32_t& i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  const int32_t start = i;
  // ASCII folds to its lower case; skipping ICU here makes name look-ups over long account
  // lists cheap.
  if (bytes[start] < 0x80) {
    ++i;
    const UChar32 ascii = bytes[start];
    return ascii >= 'A' && ascii <= 'Z' ? ascii + ('a' - 'A') : ascii;
  }
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  if (c < 0) {
    i = start + 1;
    return 0x110000 + bytes[start];
  }
  return u_foldCase(c, U_FOLD_CASE_DEFAULT);
}

// Largest cut <= want that does not fall inside a UTF-8 sequence.
std::size_t boundaryAtOrBefore(std::string_view s, std::size_t want) {
  std::size_t cut = std::min(want, s.size());
  while (cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

bool SameUsername(std::string_view a, std::string_view b) {
  int32_t i = 0;
  int32_t j = 0;
  const auto na = static_cast<int32_t>(a.size());
  const auto nb = static_cast<int32_t>(b.size());
  while (i < na && j < nb) {
    if (nextFolded(a, i) != nextFolded(b, j)) return false;
  }
  return i == na && j == nb;
}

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
