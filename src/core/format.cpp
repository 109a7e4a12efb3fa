/*
 * Renders durations and quoted text as readable strings. FormatDuration picks the unit by
 * magnitude and leaves decimals to Fixed, while QuoteText works byte by byte. Neither keeps state
 * between calls.
 */
#include "core/format.hpp"

#include <cstdint>

namespace core {
namespace {

// Fraction of v/10^prec without trailing zeros, e.g. (1500, 3) -> "1.5".
std::string Fixed(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string s = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros lost by to_string: (1050, 3) has fraction 50, padded to "050" and
    // trimmed to "05", giving "1.05".
    f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Adding 1 before negating avoids overflow for the smallest int64_t, whose magnitude does not
  // fit in the signed type.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = Fixed(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = Fixed(u, 6) + "ms";
  } else {
    uint64_t secsTotal = u / 1000000000;
    uint64_t h = secsTotal / 3600, m = (secsTotal / 60) % 60;
    uint64_t secNs = u - (h * 3600 + m * 60) * 1000000000ULL;
    if (h > 0) out += std::to_string(h) + "h";
    // Zero minutes are still written after hours: 3600 s gives "1h0m0s", and 61.5 s gives
    // "1m1.5s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += Fixed(secNs, 9) + "s";
  }
  return neg ? "-" + out : out;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Bytes from 0x80 up pass through unchanged, which keeps UTF-8 text intact; this relies on
        // c being unsigned.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace core
