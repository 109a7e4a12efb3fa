/*
 * Decodes firmware and processor buffers from their bytes alone. LittleEndian checks no bounds, so
 * its callers first compare the buffer's size with the end of the field they read.
 */
#include "platform/firmware_records.hpp"

#include <bit>

namespace platform {
namespace {

// Byte i lands at bit 8 * i: bytes 34 12 (hex) read as 0x1234. The uint8_t cast keeps bytes from
// 0x80 up from sign-extending over the rest.
uint64_t LittleEndian(std::string_view b, size_t offset, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[offset + i])) << (8 * i);
  return v;
}

}  // namespace

core::Result<SmbiosVersion> ParseSmbiosEntryPoint(std::string_view ep) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(ep[i]); };
  if (ep.starts_with("_SM3_") && ep.size() >= 9) return SmbiosVersion{byte(7), byte(8)};
  if (ep.starts_with("_SM_") && ep.size() >= 8) return SmbiosVersion{byte(6), byte(7)};
  if (ep.starts_with("_DMI_") && ep.size() >= 15) {
    // One byte holds both numbers, a half each: 0x24 gives 2.4.
    uint8_t bcd = byte(14);
    return SmbiosVersion{static_cast<uint8_t>(bcd >> 4), static_cast<uint8_t>(bcd & 0x0F)};
  }
  return core::Fail("unknown SMBIOS entry point");
}

core::Result<SmbiosTable> ParseRawSmbios(std::string_view buffer) {
  constexpr size_t kHeader = 8;
  if (buffer.size() < kHeader) return core::Fail(core::Errorf("SMBIOS buffer of {} bytes has no header", buffer.size()));
  uint64_t length = LittleEndian(buffer, 4, 4);
  // Bytes beyond the stated length are accepted and left out of the table.
  if (buffer.size() - kHeader < length) {
    return core::Fail(core::Errorf("SMBIOS buffer too small({} > {})", kHeader + length, buffer.size()));
  }
  return SmbiosTable{static_cast<uint8_t>(buffer[1]), static_cast<uint8_t>(buffer[2]),
                     std::string(buffer.substr(kHeader, static_cast<size_t>(length)))};
}

core::Result<CoreCount> CountProcessorRecords(std::string_view records) {
  constexpr size_t kGroupCountAt = 30, kGroupsAt = 32, kGroupSize = 16;
  CoreCount count;
  size_t pos = 0;
  // pos never passes the end, so the subtraction cannot wrap; a tail under 8 bytes is ignored.
  while (records.size() - pos >= 8) {
    uint64_t relationship = LittleEndian(records, pos, 4);
    uint64_t size = LittleEndian(records, pos + 4, 4);
    // A zero size would leave pos in place and loop forever.
    if (size == 0) return core::Fail("zero info size");
    if (size > records.size() - pos) return core::Fail(core::Errorf("processor record of {} bytes beyond the buffer", size));
    auto record = records.substr(pos, static_cast<size_t>(size));
    if (relationship == 0) {
      ++count.physical;
      // A core record too short for the count field adds a physical core but no logical ones.
      uint64_t groups = record.size() >= kGroupCountAt + 2 ? LittleEndian(record, kGroupCountAt, 2) : 0;
      for (uint64_t g = 0; g < groups; ++g) {
        size_t at = kGroupsAt + static_cast<size_t>(g) * kGroupSize;
        // Group 1 starts at byte 48, so its mask needs a record of at least 56 bytes.
        if (at + 8 > record.size()) return core::Fail("processor record shorter than its groups");
        count.logical += static_cast<uint32_t>(std::popcount(LittleEndian(record, at, 8)));
      }
    }
    pos += static_cast<size_t>(size);
  }
  return count;
}

}  // namespace platform
