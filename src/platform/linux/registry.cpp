/*
 * Answers registry string reads on Linux. The machine GUID is derived from the machine id file,
 * while all other values are files under a root folder, with one folder per key and one file per
 * value. Environment variables can move both places and are read again at each call. A missing key
 * or value file is a successful answer without text; a missing or malformed machine id is an
 * error.
 */
#include "platform/registry.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

std::filesystem::path RegistryRoot() {
  const char* env = std::getenv("ORBIX_REGISTRY_ROOT");
  return env != nullptr && *env != '\0' ? env : "/etc/orbix-registry";
}

std::filesystem::path MachineIdFile() {
  const char* env = std::getenv("ORBIX_MACHINE_ID_FILE");
  return env != nullptr && *env != '\0' ? env : "/etc/machine-id";
}

core::Result<std::optional<std::string>> ReadText(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::Errorf("open {}: cannot read", path.string()));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return core::Fail(core::Errorf("read {}: cannot read", path.string()));
  return std::optional<std::string>(s.str());
}

// The machine id (32 hex digits) in the registry's GUID form, lower case.
core::Result<std::string> MachineGuid() {
  auto id = ReadText(MachineIdFile());
  if (!id) return core::Fail(id.error());
  if (!*id) return core::Fail(core::Errorf("open {}: No such file or directory", MachineIdFile().string()));
  std::string hex;
  for (char c : **id) {
    // Dropping all but hex digits removes the final newline and also lets a dashed id through; the
    // length check then decides.
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 32) return core::Fail(core::Errorf("invalid machine id in {}", MachineIdFile().string()));
  // Cuts at 8, 12, 16 and 20: 0123456789abcdef0123456789abcdef becomes
  // 01234567-89ab-cdef-0123-456789abcdef.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace

core::Result<RegistryString> ReadRegistryString(RegistryHive hive, std::string_view keyPath, std::string_view valueName) {
  if (hive == RegistryHive::kLocalMachine && keyPath == kCryptographyKey && valueName == "MachineGuid") {
    auto guid = MachineGuid();
    if (!guid) return core::Fail(guid.error());
    return RegistryString{true, *guid};
  }
  std::filesystem::path key = RegistryRoot() / (hive == RegistryHive::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER");
  size_t start = 0;
  while (start <= keyPath.size()) {
    size_t end = keyPath.find('\\', start);
    if (end == std::string_view::npos) end = keyPath.size();
    // Empty parts are skipped, so a leading, doubled or trailing backslash names the same folder.
    if (end > start) key /= std::string(keyPath.substr(start, end - start));
    start = end + 1;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(key, ec)) return RegistryString{};
  auto value = ReadText(key / std::string(valueName));
  if (!value) return core::Fail(value.error());
  // True says the key exists; the text stays empty when the key has no file for this value.
  return RegistryString{true, *value};
}

}  // namespace platform
