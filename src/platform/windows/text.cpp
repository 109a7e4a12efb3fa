#include "platform/text.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace platform {
namespace {

// A name cut into runs of valid UTF-8 (as UTF-16) and single bytes that are not UTF-8.
struct Piece {
  std::wstring text;  // a run of characters, or empty for a stray byte
  unsigned char stray = 0;
};

std::vector<Piece> Pieces(std::string_view s) {
  std::vector<Piece> out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = core::NextCodePoint(s, i);
    if (c == core::kInvalidUtf8) {
      out.push_back({std::wstring(), static_cast<unsigned char>(s[at])});
      continue;
    }
    if (out.empty() || out.back().text.empty()) out.push_back({});
    if (c < 0x10000) {
      out.back().text.push_back(static_cast<wchar_t>(c));
    } else {
      out.back().text.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.back().text.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

}  // namespace

// The ordinal comparison upper-cases unit by unit, so two names are equal exactly when their
// runs of characters and their stray bytes line up one to one.
bool SameAccountName(std::string_view a, std::string_view b) {
  const auto pa = Pieces(a);
  const auto pb = Pieces(b);
  if (pa.size() != pb.size()) return false;
  for (std::size_t k = 0; k < pa.size(); ++k) {
    const Piece& x = pa[k];
    const Piece& y = pb[k];
    if (x.text.empty() || y.text.empty()) {
      if (!x.text.empty() || !y.text.empty() || x.stray != y.stray) return false;
      continue;
    }
    if (CompareStringOrdinal(x.text.data(), static_cast<int>(x.text.size()), y.text.data(),
                             static_cast<int>(y.text.size()), TRUE) != CSTR_EQUAL)
      return false;
  }
  return true;
}

}  // namespace platform
