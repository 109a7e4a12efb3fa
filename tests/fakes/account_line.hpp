#pragma once
// Reading one line of an account file (passwd, group, shadow) in tests.
#include <cstddef>
#include <string>

namespace fakes {

// Field i (from 0) of a colon-separated account line; empty past the last field.
inline std::string AccountField(const std::string& line, int i) {
  std::size_t start = 0;
  for (int k = 0; k < i; ++k) {
    start = line.find(':', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  return line.substr(start, line.find(':', start) - start);
}

}  // namespace fakes
