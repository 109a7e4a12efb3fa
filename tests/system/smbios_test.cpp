/*
 * Builds SMBIOS tables byte by byte with the fixture and checks how they are walked and how the
 * serial number and UUID are read out of them. The walk hands each structure header to a callback,
 * which returns true to go on and false to stop; the hardware identity is then taken from the type
 * 1 structure. The table version matters because it decides the UUID byte order. Damaged tables
 * must yield empty texts, not errors, while entry points that cannot be parsed yield no version.
 */
#include <gtest/gtest.h>

#include "platform/firmware_records.hpp"
#include "system/smbios.hpp"
#include "system/smbios_fixture.hpp"

using fakes::BuildSmbiosTable;
using fakes::SmbiosStructure;
using fakes::SystemInformation;
using sysfacts::smbios::rawSMBIOSData;

namespace {

// All sixteen bytes differ, so any swapped or misplaced byte shows up in the formatted text.
constexpr std::array<uint8_t, 16> kUuid = {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xC0, 0xC1,
                                           0xD0, 0xD1, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5};

rawSMBIOSData Raw(uint8_t major, uint8_t minor, std::string table) { return rawSMBIOSData{major, minor, std::move(table)}; }

}  // namespace

TEST(Smbios, UuidByteOrderFollowsTheTableVersion) {
  struct Case {
    uint8_t major, minor;
    const char* want;
  } cases[] = {
      {2, 5, "A0A1A2A3-B0B1-C0C1-D0D1-E0E1E2E3E4E5"},
      {2, 6, "A3A2A1A0-B1B0-C1C0-D0D1-E0E1E2E3E4E5"},
      {2, 8, "A3A2A1A0-B1B0-C1C0-D0D1-E0E1E2E3E4E5"},
      {3, 0, "A3A2A1A0-B1B0-C1C0-D0D1-E0E1E2E3E4E5"},
      {1, 9, "A0A1A2A3-B0B1-C0C1-D0D1-E0E1E2E3E4E5"},
  };
  // From version 2.6 on, the first three UUID fields are little-endian: A0A1A2A3 prints as
  // A3A2A1A0, B0B1 as B1B0, and the last two groups keep their order. Version 1.9 must stay
  // unswapped although its minor number exceeds 6, and 3.0 must be swapped although its minor is
  // 0, so major and minor have to be compared together.
  for (const auto& c : cases) {
    auto table = BuildSmbiosTable({SystemInformation(4, kUuid, {"Maker", "Box", "1.0", "SN-1"})});
    auto info = sysfacts::smbios::HwIdFromTable(Raw(c.major, c.minor, table));
    EXPECT_EQ(info.Uuid, c.want) << int(c.major) << "." << int(c.minor);
    EXPECT_EQ(info.SN, "SN-1");
  }
}

TEST(Smbios, SpecialUuidValues) {
  std::array<uint8_t, 16> zeros{}, ones{}, someZeros{};
  ones.fill(0xFF);
  // Only a UUID made wholly of 0x00 or wholly of 0xFF is special. This one mixes both values and
  // must be formatted as usual; its first byte, 0xFF, ends up last in the first group because of
  // the 2.8 byte order.
  someZeros[15] = 0x01;
  someZeros[0] = 0xFF;
  sysfacts::smbios::Version v28{2, 8};
  EXPECT_EQ(sysfacts::smbios::FormatUuid(zeros, v28), "Not present");
  EXPECT_EQ(sysfacts::smbios::FormatUuid(ones, v28), "Not settable");
  EXPECT_EQ(sysfacts::smbios::FormatUuid(someZeros, v28), "000000FF-0000-0000-0000-000000000001");
}

TEST(Smbios, WalkStepsOverStructuresWithAndWithoutStrings) {
  // BIOS information with strings, a baseboard structure without strings, an end-of-table
  // structure (which does not end the walk), then the system.
  auto table = BuildSmbiosTable({
      SmbiosStructure{0, std::string("\x01\x02\x00\x00\x03", 5), {"Vendor", "1.2.3", "01/01/2020"}},
      SmbiosStructure{2, std::string(11, '\x00'), {}},
      SmbiosStructure{127, "", {}},
      SystemInformation(2, kUuid, {"Maker", "SN\xC3\xA9-42 ", "extra"}),
  });
  std::vector<std::pair<int, int>> seen;  // type, handle
  sysfacts::smbios::WalkStructures(table, [&](const sysfacts::smbios::dmiHeader& h) {
    seen.emplace_back(h.Type, h.Handle);
    return true;
  });
  // The fixture numbers handles from 0 in table order, so the system structure, fourth in the
  // table, has handle 3. A wrong step over the baseboard structure, whose empty string set is just
  // two zero bytes, would shift every pair after it.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 0}, {2, 1}, {127, 2}, {1, 3}}));

  auto info = sysfacts::smbios::HwIdFromTable(Raw(2, 8, table));
  EXPECT_EQ(info.SN, "SN\xC3\xA9-42 ");  // unchanged, trailing space included
  EXPECT_EQ(info.Uuid, "A3A2A1A0-B1B0-C1C0-D0D1-E0E1E2E3E4E5");
}

TEST(Smbios, StringNumbers) {
  auto table = BuildSmbiosTable({SmbiosStructure{0, std::string("\x01", 1), {"one", "two"}}});
  std::vector<std::string> got;
  sysfacts::smbios::WalkStructures(table, [&](const sysfacts::smbios::dmiHeader& h) {
    // String numbers start at 1, and 0 means that no string is given. Numbers past the last
    // string, here 3 and 255, must give an empty text rather than run into the bytes that follow.
    for (uint8_t n : {0, 1, 2, 3, 255}) got.push_back(h.FieldString(n));
    // Stops after the first structure.
    return false;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"", "one", "two", "", ""}));
}

TEST(Smbios, SerialNumberByteZeroGivesEmptySerial) {
  auto table = BuildSmbiosTable({SystemInformation(0, kUuid, {"Maker", "Box"})});
  auto info = sysfacts::smbios::HwIdFromTable(Raw(2, 8, table));
  EXPECT_EQ(info.SN, "");
  EXPECT_EQ(info.Uuid, "A3A2A1A0-B1B0-C1C0-D0D1-E0E1E2E3E4E5");
}

TEST(Smbios, MissingOrTruncatedDataGivesEmptyTexts) {
  // No system-information structure at all.
  EXPECT_EQ(sysfacts::smbios::HwIdFromTable(Raw(2, 8, BuildSmbiosTable({SmbiosStructure{0, "", {"x"}}}))),
            sysfacts::hwIdInfo{});
  EXPECT_EQ(sysfacts::smbios::HwIdFromTable(Raw(2, 8, "")), sysfacts::hwIdInfo{});

  // An old system-information structure without the UUID field keeps its serial number.
  auto old = BuildSmbiosTable({SmbiosStructure{1, std::string("\x01\x02\x00\x02", 4), {"Maker", "SN-OLD"}}});
  // The fourth formatted byte, 2, selects the second string as the serial number. The structure is
  // 8 bytes long, which is where the UUID would begin, so the UUID stays empty.
  EXPECT_EQ(sysfacts::smbios::HwIdFromTable(Raw(2, 0, old)), (sysfacts::hwIdInfo{"SN-OLD", ""}));

  // A table cut inside the type-1 structure: no read beyond its end.
  auto full = BuildSmbiosTable({SmbiosStructure{0, "", {"x"}}, SystemInformation(4, kUuid, {"a", "b", "c", "SN"})});
  for (size_t cut = 0; cut < full.size(); ++cut) {
    auto info = sysfacts::smbios::HwIdFromTable(Raw(2, 8, full.substr(0, cut)));
    // For every possible cut the UUID is either complete or empty, never partly filled.
    if (!info.Uuid.empty()) {
      EXPECT_EQ(info.Uuid, "A3A2A1A0-B1B0-C1C0-D0D1-E0E1E2E3E4E5");
    }
  }

  // A structure whose string set never ends ends the walk.
  int visits = 0;
  // A four-byte header followed by three string bytes with no terminator. The literal is split
  // because "\x00abc" would be read as a single hex escape, and the explicit length keeps the
  // embedded zeros. The structure itself is still visited once before the walk ends.
  sysfacts::smbios::WalkStructures(std::string("\x00\x04\x00\x00" "abc", 7), [&](const auto&) { return ++visits, true; });
  EXPECT_EQ(visits, 1);

  // A structure shorter than its own four-byte header breaks the table: nothing from there on
  // is read, not even a well-formed system structure behind it.
  for (char length : {'\x00', '\x02', '\x03'}) {
    visits = 0;
    // The second byte is the stated structure length. At 0, stepping by that length would not move
    // the walk forward at all.
    auto broken = std::string{'\x7f', length, '\x00', '\x00', '\x00', '\x00'} +
                  BuildSmbiosTable({SystemInformation(1, kUuid, {"SN-AFTER"})});
    sysfacts::smbios::WalkStructures(broken, [&](const auto&) { return ++visits, true; });
    EXPECT_EQ(visits, 0);
    EXPECT_EQ(sysfacts::smbios::HwIdFromTable(Raw(2, 8, broken)), sysfacts::hwIdInfo{});
  }
}

TEST(Smbios, EntryPointVersions) {
  auto v3 = platform::ParseSmbiosEntryPoint(fakes::EntryPoint(3, 2));
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->major, 3);
  EXPECT_EQ(v3->minor, 2);
  auto v2 = platform::ParseSmbiosEntryPoint(fakes::EntryPoint(2, 7, false));
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->major, 2);
  EXPECT_EQ(v2->minor, 7);
  std::string legacy(15, '\0');
  legacy.replace(0, 5, "_DMI_");
  // The old 15-byte form packs the version into its last byte, one digit per half: 0x21 is 2.1.
  legacy[14] = 0x21;
  auto v21 = platform::ParseSmbiosEntryPoint(legacy);
  ASSERT_TRUE(v21);
  EXPECT_EQ(v21->major, 2);
  EXPECT_EQ(v21->minor, 1);
  // The right signature alone is not enough: five bytes end before the version fields.
  EXPECT_FALSE(platform::ParseSmbiosEntryPoint("_SM3_"));
  EXPECT_FALSE(platform::ParseSmbiosEntryPoint("garbage entry point"));
}
