#include "utils/registry.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "platform/host.hpp"
#include "utils/files.hpp"
#include "utils/log.hpp"

namespace utils {
namespace {

std::filesystem::path RegistryRoot() {
  const char* env = std::getenv("ORBIX_REGISTRY_ROOT");
  return env != nullptr && *env != '\0' ? env : "/etc/orbix-registry";
}

std::filesystem::path MachineIdFile() {
  const char* env = std::getenv("ORBIX_MACHINE_ID_FILE");
  return env != nullptr && *env != '\0' ? env : "/etc/machine-id";
}

std::string ToUpper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Expands %NAME% references the way an expandable registry string is expanded: a known
// variable is replaced, an unknown reference stays as written.
std::string ExpandEnv(const std::string& value) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    size_t open = value.find('%', i);
    if (open == std::string::npos) break;
    size_t close = value.find('%', open + 1);
    if (close == std::string::npos) break;
    out.append(value, i, open - i);
    std::string name = value.substr(open + 1, close - open - 1);
    const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
    std::string fallback;
    if (v == nullptr && ToUpper(name) == "COMPUTERNAME") {
      // Windows always defines the computer name; here the host name is the same thing.
      fallback = platform::HostName();
      if (!fallback.empty()) v = fallback.c_str();
    }
    if (v != nullptr) {
      out += v;
      i = close + 1;
    } else {
      out.append(value, open, close - open);
      i = close;
    }
  }
  out.append(value, i, std::string::npos);
  return out;
}

}  // namespace

core::Result<std::string> GetMachineGuid() {
  auto id = ReadFileToBytes(MachineIdFile());
  if (!id) return core::Fail(id.error());
  std::string hex;
  for (char c : *id) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 32) return core::Fail(core::Errorf("invalid machine id in {}", MachineIdFile().string()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string GetCustomBiosUUIDPrefix() {
  auto key = RegistryRoot() / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Brennock" / "OrbixIdentityAgentCustom";
  if (!IsDirExist(key)) {
    LOG_INFO(Log(), "Registry OrbixIdentityAgentCustom does not exists");
    return "";
  }
  auto value = ReadFileToBytes(key / "CustomUUIDPrefix");
  if (!value) {
    if (!IsFileExist(key / "CustomUUIDPrefix")) {
      LOG_INFO(Log(), "Key CustomUUIDPrefix does not exists");
    } else {
      LOG_ERROR(Log(), "reg.GetStringValue failed, {}", value.error());
    }
    return "";
  }
  if (ToUpper(*value) == "%BRENNMACHINEGUID%") {
    auto guid = GetMachineGuid();
    if (!guid) {
      LOG_ERROR(Log(), "getMachineGuid failed, {}", guid.error());
      return "";
    }
    return *guid;
  }
  return ExpandEnv(*value);
}

}  // namespace utils
