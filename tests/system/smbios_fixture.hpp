#pragma once
// SMBIOS tables and entry points built from their parts, as firmware would hand them over.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fakes {

// One SMBIOS structure: formatted area after the 4-byte header, then its strings.
struct SmbiosStructure {
  uint8_t type = 0;
  std::string formatted;
  std::vector<std::string> strings;
};

inline std::string BuildSmbiosTable(const std::vector<SmbiosStructure>& structures) {
  std::string out;
  uint16_t handle = 0;
  for (const auto& s : structures) {
    out.push_back(static_cast<char>(s.type));
    out.push_back(static_cast<char>(4 + s.formatted.size()));
    out.push_back(static_cast<char>(handle & 0xFF));
    out.push_back(static_cast<char>(handle >> 8));
    ++handle;
    out += s.formatted;
    for (const auto& str : s.strings) {
      out += str;
      out.push_back('\0');
    }
    if (s.strings.empty()) out.push_back('\0');
    out.push_back('\0');
  }
  return out;
}

// A system-information structure: manufacturer, product and version strings 1 to 3, the serial
// number string number serialIndex, then the UUID field.
inline SmbiosStructure SystemInformation(uint8_t serialIndex, const std::array<uint8_t, 16>& uuid,
                                         std::vector<std::string> strings) {
  SmbiosStructure s{1, std::string(), std::move(strings)};
  s.formatted = {1, 2, 3, static_cast<char>(serialIndex)};
  for (uint8_t b : uuid) s.formatted.push_back(static_cast<char>(b));
  s.formatted += std::string("\x06\x00\x00", 3);  // wake-up type, SKU, family
  return s;
}

// A 64-bit ("_SM3_") entry point of the given version, or a 32-bit one ("_SM_") when sm3 is false.
inline std::string EntryPoint(uint8_t major, uint8_t minor, bool sm3 = true) {
  std::string ep(sm3 ? 24 : 31, '\0');
  if (sm3) {
    ep.replace(0, 5, "_SM3_");
    ep[6] = 24;
    ep[7] = static_cast<char>(major);
    ep[8] = static_cast<char>(minor);
  } else {
    ep.replace(0, 4, "_SM_");
    ep[5] = 31;
    ep[6] = static_cast<char>(major);
    ep[7] = static_cast<char>(minor);
    ep.replace(16, 5, "_DMI_");
  }
  return ep;
}

}  // namespace fakes
