#pragma once
// The SMBIOS structure table: the structure walk, string
// fields and the system UUID's text form. Pure parsing; reading the table lives elsewhere.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "system/facts.hpp"

namespace sysfacts::smbios {

// The version bytes and the structure table, as the firmware hands them over.
struct rawSMBIOSData {
  uint8_t SMBIOSMajorVersion = 0;
  uint8_t SMBIOSMinorVersion = 0;
  std::string SMBIOSTableData;
};

struct Version {
  uint8_t major = 0;
  uint8_t minor = 0;
};

// One structure of the table.
struct dmiHeader {
  uint8_t Type = 0;
  uint8_t Length = 0;  // of the formatted area
  uint16_t Handle = 0;
  std::string_view data;  // from this structure's start to the end of the table

  // A byte of the formatted area; nullopt beyond it or beyond the table.
  std::optional<uint8_t> Byte(size_t offset) const;
  // String number n (counted from 1) of the structure's string set; "" for 0 or a missing one.
  std::string FieldString(uint8_t n) const;
};

// Visits each structure in table order until visit returns false.
void WalkStructures(std::string_view table, const std::function<bool(const dmiHeader&)>& visit);

// Text form of a 16-byte UUID field; tables from version 2.6 on store the first three fields little-endian.
std::string FormatUuid(const std::array<uint8_t, 16>& field, Version version);

// Serial number and UUID of the first system-information structure (type 1); empty texts when
// there is none. A structure too short to hold a UUID gives an empty UUID.
hwIdInfo HwIdFromTable(const rawSMBIOSData& raw);

}  // namespace sysfacts::smbios
