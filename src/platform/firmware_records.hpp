#pragma once
// Parsers of the binary records the system hands over for the machine's facts, kept apart from
// the calls that fetch them so that fixture bytes can drive them on any system.
#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "platform/system_facts.hpp"

namespace platform {

struct SmbiosVersion {
  uint8_t major = 0;
  uint8_t minor = 0;
};
// The version stated by an SMBIOS entry point structure: 64-bit "_SM3_", 32-bit "_SM_" or legacy "_DMI_".
core::Result<SmbiosVersion> ParseSmbiosEntryPoint(std::string_view entryPoint);

// The raw SMBIOS buffer of the firmware-table interface: a calling-method byte, the major and
// minor version, the DMI revision, the table length (32-bit little-endian), then the table.
// Fails when the buffer is shorter than its header or than the length it states.
core::Result<SmbiosTable> ParseRawSmbios(std::string_view buffer);

// Counts the processor-core records of a logical-processor information buffer: each record
// starts with its relationship (32-bit) and size (32-bit); a core record (relationship 0)
// counts one physical core and, per processor group (count at byte 30, 16-byte group
// affinities from byte 32, each mask its first 8 bytes), one logical processor per set bit.
// A record of size 0 fails with "zero info size".
core::Result<CoreCount> CountProcessorRecords(std::string_view records);

}  // namespace platform
