#include "signature/headers.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace signature {
namespace {

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

// A fixed table rather than the system's character classes, so that every platform (and the
// cloud, which builds the same sign string) agrees on which characters separate field names.
constexpr Range kLettersAndNumbers[] = {
#include "signature/letter_number_table.inc"
};

}  // namespace

bool IsValid(char32_t c) {
  if (c == U'-') return true;
  const auto* after = std::upper_bound(std::begin(kLettersAndNumbers), std::end(kLettersAndNumbers), c,
                                       [](char32_t v, const Range& r) { return v < r.first; });
  return after != std::begin(kLettersAndNumbers) && c <= std::prev(after)->last;
}

bool isInvalidSignHeaderRune(char32_t c) { return c != U'(' && c != U')' && !IsValid(c); }

}  // namespace signature
