// The logger's level file, as anyone who can write the data folder may leave it.
#include "logger/level_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, level] : logger::ParseLevelFile(content)) {
    // A name never spans lines or holds the separator.
    if (name.find('\n') != std::string::npos || name.find('=') != std::string::npos) std::abort();
    (void)level;
  }
  return 0;
}
