/*
 * Reads the serial number and UUID out of a raw SMBIOS table. HwIdFromTable walks the structures,
 * stops at the first of type 1 and reads its fields through the header's bounds-checked helpers.
 * Each header only views the table's bytes, so the table must outlive it.
 */
#include "system/smbios.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace sysfacts::smbios {

std::optional<uint8_t> dmiHeader::Byte(size_t offset) const {
  // Both limits matter: Length comes from the table and may claim more bytes than are left.
  if (offset >= Length || offset >= data.size()) return std::nullopt;
  return static_cast<uint8_t>(data[offset]);
}

std::string dmiHeader::FieldString(uint8_t n) const {
  if (n == 0) return "";
  // The strings follow the formatted area, each ended by a zero byte. With "Acme\0X1\0\0" there, n
  // = 2 gives "X1"; n = 3 meets the empty string and gives "", instead of running on into the next
  // structure.
  size_t pos = Length;
  for (unsigned i = 1; pos < data.size(); ++i) {
    size_t end = data.find('\0', pos);
    if (end == std::string_view::npos) end = data.size();
    if (end == pos) return "";  // an empty string closes the set
    if (i == n) return std::string(data.substr(pos, end - pos));
    pos = end + 1;
  }
  return "";
}

void WalkStructures(std::string_view table, const std::function<bool(const dmiHeader&)>& visit) {
  static constexpr std::string_view kSetEnd("\0\0", 2);
  size_t pos = 0;
  while (table.size() - pos >= 4) {
    dmiHeader h;
    h.Type = static_cast<uint8_t>(table[pos]);
    h.Length = static_cast<uint8_t>(table[pos + 1]);
    h.Handle = static_cast<uint16_t>(static_cast<uint8_t>(table[pos + 2]) | static_cast<uint8_t>(table[pos + 3]) << 8);
    h.data = table.substr(pos);
    // Shorter than its own header: the table is broken from here on.
    if (h.Length < 4) return;
    if (!visit(h)) return;
    // The search starts past the formatted area, because its binary fields may hold two zero bytes
    // themselves. A structure without strings has just the two zeros there.
    size_t end = table.find(kSetEnd, pos + h.Length);
    if (end == std::string_view::npos) return;
    pos = end + kSetEnd.size();
    // Keeps pos below the table size, so the unsigned subtraction in the loop condition cannot
    // wrap.
    if (pos >= table.size()) return;
  }
}

std::string FormatUuid(const std::array<uint8_t, 16>& b, Version v) {
  if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0x00; })) return "Not present";
  if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0xFF; })) return "Not settable";
  std::array<uint8_t, 16> o = b;
  if (v.major > 2 || (v.major == 2 && v.minor >= 6)) {
    // Reverses the 4-byte and the two 2-byte fields: 33 22 11 00 55 44 77 66 prints as
    // 00112233-4455-6677. The last eight bytes keep their order.
    o = {b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
  }
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8], o[9], o[10], o[11], o[12], o[13], o[14], o[15]);
}

hwIdInfo HwIdFromTable(const rawSMBIOSData& raw) {
  hwIdInfo info;
  WalkStructures(raw.SMBIOSTableData, [&](const dmiHeader& h) {
    if (h.Type != 1) return true;
    if (auto sn = h.Byte(7)) info.SN = h.FieldString(*sn);
    // The UUID fills offsets 8 to 23, so if the last byte is there, each dereference in the loop
    // below has a value.
    if (h.Byte(23)) {
      std::array<uint8_t, 16> field{};
      for (size_t i = 0; i < field.size(); ++i) field[i] = *h.Byte(8 + i);
      info.Uuid = FormatUuid(field, Version{raw.SMBIOSMajorVersion, raw.SMBIOSMinorVersion});
    }
    return false;
  });
  return info;
}

}  // namespace sysfacts::smbios
