// The firmware table walker: an entry point, then a structure table as the firmware hands it
// over. Byte 0 = length of the entry point, bytes 1-2 = the version bytes, then the entry
// point and the table.
#include "platform/firmware_records.hpp"
#include "system/smbios.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sysfacts::smbios;
  if (size < 3) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::size_t epLen = std::min<std::size_t>(data[0] % 32, rest.size());
  (void)platform::ParseSmbiosEntryPoint(rest.substr(0, epLen));
  (void)platform::ParseRawSmbios(rest);
  (void)platform::CountProcessorRecords(rest);

  rawSMBIOSData raw{data[1], data[2], std::string(rest.substr(epLen))};
  std::size_t seen = 0;
  WalkStructures(raw.SMBIOSTableData, [&](const dmiHeader& h) {
    ++seen;
    // Every string and byte a reader may ask for stays inside the table.
    for (unsigned n = 0; n < 4; ++n) {
      if (h.FieldString(static_cast<std::uint8_t>(n)).size() > raw.SMBIOSTableData.size()) std::abort();
    }
    (void)h.FieldString(255);
    (void)h.Byte(h.Length);
    (void)h.Byte(static_cast<std::size_t>(h.Length) - 1);
    return true;
  });
  // Each structure takes at least four bytes.
  if (seen > raw.SMBIOSTableData.size() / 4 + 1) std::abort();
  (void)HwIdFromTable(raw);
  return 0;
}
