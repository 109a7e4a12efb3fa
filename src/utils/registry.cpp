/*
 * Reads two strings from the local-machine registry hive through the platform layer.
 * GetMachineGuid reports a failure to its caller, while GetCustomBiosUUIDPrefix logs it and
 * returns the same empty string as for an unset prefix. A configured prefix is either a
 * placeholder for the machine GUID or text whose environment references are expanded.
 */
#include "utils/registry.hpp"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "platform/host.hpp"
#include "platform/registry.hpp"
#include "utils/log.hpp"

namespace utils {
namespace {

constexpr std::string_view kCustomKey = "SOFTWARE\\Brennock\\OrbixIdentityAgentCustom";

std::string ToUpper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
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
      // v now points into fallback, which lives until the end of this pass and so outlasts the
      // append below.
      if (!fallback.empty()) v = fallback.c_str();
    }
    if (v != nullptr) {
      out += v;
      i = close + 1;
    } else {
      // Leaves the closing '%' uncopied, as it may open the next reference: with A unset and B set
      // to "x", "%A%B%" becomes "%Ax".
      out.append(value, open, close - open);
      i = close;
    }
  }
  out.append(value, i, std::string::npos);
  return out;
}

}  // namespace

core::Result<std::string> GetMachineGuid() {
  auto guid = platform::ReadRegistryString(platform::RegistryHive::kLocalMachine, platform::kCryptographyKey, "MachineGuid");
  if (!guid) return core::Fail(guid.error());
  if (!guid->value) return core::Fail("registry value MachineGuid is missing");
  return *guid->value;
}

std::string GetCustomBiosUUIDPrefix() {
  auto read = platform::ReadRegistryString(platform::RegistryHive::kLocalMachine, kCustomKey, "CustomUUIDPrefix");
  if (!read) {
    LOG_ERROR(Log(), "reg.GetStringValue failed, {}", read.error());
    return "";
  }
  if (!read->keyExists) {
    LOG_INFO(Log(), "Registry OrbixIdentityAgentCustom does not exists");
    return "";
  }
  if (!read->value) {
    LOG_INFO(Log(), "Key CustomUUIDPrefix does not exists");
    return "";
  }
  const std::string& value = *read->value;
  // Only a value that is the placeholder as a whole, in any letter case, selects the GUID; within
  // longer text it is treated like any other variable name.
  if (ToUpper(value) == "%BRENNMACHINEGUID%") {
    auto guid = GetMachineGuid();
    if (!guid) {
      LOG_ERROR(Log(), "getMachineGuid failed, {}", guid.error());
      return "";
    }
    return *guid;
  }
  return ExpandEnv(value);
}

}  // namespace utils
