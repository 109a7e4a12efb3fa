#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/firmware_records.hpp"
#include "system/smbios.hpp"
#include "system/smbios_fixture.hpp"

namespace {

void PutLE(std::string& b, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One logical-processor information record: a core record (relationship 0) with one affinity
// mask per processor group, or a record of another relationship of the given size.
std::string CoreRecord(const std::vector<uint64_t>& groupMasks) {
  std::string r(32 + 16 * groupMasks.size(), '\0');
  PutLE(r, 0, 0, 4);
  PutLE(r, 4, r.size(), 4);
  PutLE(r, 30, groupMasks.size(), 2);
  for (size_t g = 0; g < groupMasks.size(); ++g) {
    PutLE(r, 32 + 16 * g, groupMasks[g], 8);
    PutLE(r, 32 + 16 * g + 8, g, 2);
  }
  return r;
}
std::string OtherRecord(uint32_t relationship, uint32_t size) {
  std::string r(size, '\x5a');
  PutLE(r, 0, relationship, 4);
  PutLE(r, 4, size, 4);
  return r;
}

}  // namespace

TEST(ProcessorRecords, CoresAndLogicalProcessorsFromCoreRecords) {
  struct Case {
    const char* name;
    std::string records;
    uint32_t physical, logical;
  } cases[] = {
      {"two cores with hyper-threading", CoreRecord({0b0011}) + CoreRecord({0b1100}), 2, 4},
      {"four cores without", CoreRecord({1}) + CoreRecord({2}) + CoreRecord({4}) + CoreRecord({8}), 4, 4},
      // A core spread over two processor groups counts the bits of both masks.
      {"core in two groups", CoreRecord({0x8000000000000000ULL, 0x1}), 1, 2},
      // Records of other relationships (caches, packages) are stepped over by their size.
      {"other records between", OtherRecord(2, 48) + CoreRecord({0b11}) + OtherRecord(3, 40) + CoreRecord({0b1100}), 2, 4},
      {"no records", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = platform::CountProcessorRecords(c.records);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, (platform::CoreCount{c.physical, c.logical})) << c.name;
  }
}

TEST(ProcessorRecords, BrokenBuffersFail) {
  auto zero = CoreRecord({0b11});
  PutLE(zero, 4, 0, 4);
  auto got = platform::CountProcessorRecords(CoreRecord({0b11}) + zero);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "zero info size");

  auto beyond = CoreRecord({0b11});
  PutLE(beyond, 4, beyond.size() + 1, 4);
  EXPECT_FALSE(platform::CountProcessorRecords(beyond));

  // A record claiming more groups than it holds.
  auto groups = CoreRecord({0b11});
  PutLE(groups, 30, 2, 2);
  EXPECT_FALSE(platform::CountProcessorRecords(groups));
}

TEST(RawSmbios, HeaderVersionAndTable) {
  auto table = fakes::BuildSmbiosTable(
      {fakes::SystemInformation(4, {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xC0, 0xC1, 0xD0, 0xD1, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5},
                                {"Maker", "Box", "1.0", "SN-7"})});
  std::string buffer(8, '\0');
  buffer[1] = 2, buffer[2] = 8;
  PutLE(buffer, 4, table.size(), 4);
  buffer += table;
  buffer += std::string(5, '\xee');  // slack after the stated length is not part of the table

  auto raw = platform::ParseRawSmbios(buffer);
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->majorVersion, 2);
  EXPECT_EQ(raw->minorVersion, 8);
  EXPECT_EQ(raw->structures, table);
  auto hw = sysfacts::smbios::HwIdFromTable({raw->majorVersion, raw->minorVersion, raw->structures});
  EXPECT_EQ(hw, (sysfacts::hwIdInfo{"SN-7", "A3A2A1A0-B1B0-C1C0-D0D1-E0E1E2E3E4E5"}));

  EXPECT_FALSE(platform::ParseRawSmbios(buffer.substr(0, 7)));
  auto cut = platform::ParseRawSmbios(buffer.substr(0, 8 + table.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), fmt::format("SMBIOS buffer too small({} > {})", 8 + table.size(), 8 + table.size() - 1));
}
