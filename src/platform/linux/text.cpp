#include "platform/text.hpp"

#include <unicode/uchar.h>

#include "core/utf8.hpp"

namespace platform {
namespace {

// The next code point of s from i, simply case-folded; an invalid byte stands for itself,
// offset past the code point range so it never equals a real character.
char32_t NextFolded(std::string_view s, std::size_t& i) {
  const auto first = static_cast<unsigned char>(s[i]);
  // ASCII folds to its lower case; skipping ICU here makes name look-ups over long account
  // lists cheap.
  if (first < 0x80) {
    ++i;
    return first >= 'A' && first <= 'Z' ? first + ('a' - 'A') : first;
  }
  const char32_t c = core::NextCodePoint(s, i);
  if (c == core::kInvalidUtf8) return 0x110000 + first;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

}  // namespace

bool SameAccountName(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace platform
