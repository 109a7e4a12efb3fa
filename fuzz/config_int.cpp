// Numbers in the configuration store: any file content, read through GetIntConfig. A value
// other than the default must be exactly what the text spells as a signed decimal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "utils/config.hpp"
#include "utils/data_folder.hpp"

namespace {

// The data folder lives in a scratch folder of its own for the whole run.
const std::filesystem::path& KeyFile() {
  static const std::filesystem::path file = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz_config_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    setenv("PROGRAMDATA", tmpl.c_str(), 1);
    auto path = utils::GetDataFolder("fuzz_number");
    if (!path) std::abort();
    std::filesystem::create_directories(path->parent_path());
    return *path;
  }();
  return file;
}

// The reference reading: optional sign, at least one digit, nothing else, in range.
bool Spells(std::string_view text, long long v) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  std::string canon = std::to_string(v);
  // Compare without the sign and leading zeros.
  std::string_view mag = canon;
  if (v < 0) mag.remove_prefix(1);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  const bool neg = text[0] == '-';
  return mag == digits && (neg == (v < 0) || v == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(KeyFile(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  utils::ResetConfigCache();
  constexpr long long kDef = 0x5eed;
  const long long v = utils::GetIntConfig("fuzz_number", kDef);
  if (v != kDef && !Spells(text, v)) std::abort();
  return 0;
}
