#include "signature/headers.hpp"

#include <unicode/uchar.h>

namespace signature {

bool IsValid(char32_t c) {
  if (c == U'-') return true;
  if (c > 0x10FFFF) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool isInvalidSignHeaderRune(char32_t c) { return c != U'(' && c != U')' && !IsValid(c); }

}  // namespace signature
