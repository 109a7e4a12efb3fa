#pragma once
// Strict UTF-8 decoding, one code point at a time: overlong forms, surrogates and values above
// U+10FFFF are not characters.
#include <cstddef>
#include <string_view>

namespace core {

// Returned by NextCodePoint for a byte that does not start a well-formed sequence.
inline constexpr char32_t kInvalidUtf8 = 0xFFFFFFFF;

// The code point starting at s[i], advancing i past it; for a malformed sequence kInvalidUtf8,
// advancing i by one byte (so each stray byte is seen on its own). Needs i < s.size().
constexpr char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t n = 0;
  char32_t c = 0;
  char32_t lo = 0x80;  // lower bound of the second byte (rejects overlong forms and surrogates)
  char32_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kInvalidUtf8;
  }
  if (s.size() - i <= n) {
    ++i;
    return kInvalidUtf8;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      ++i;
      return kInvalidUtf8;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += n + 1;
  return c;
}

}  // namespace core
