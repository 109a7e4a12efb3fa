/*
 * Checks the parts of the device signature that need no hardware: scoring one signature against
 * another, deriving a UUID from a prefix, formatting adapter addresses, and the stored and printed
 * forms. The inputs are literals and files in a temporary folder. The score decides whether a
 * machine still counts as the same device, so the derived and stored forms must stay stable
 * between runs.
 */
#include <gtest/gtest.h>

#include "device_uuid/device_signature.hpp"
#include "fakes/temp_dir.hpp"

using device_uuid::DeviceSignature;

namespace {

using Macs = std::optional<std::vector<std::string>>;
constexpr const char* kBiosLower = "4c4c4544-0042-3510-8052-b4c04f4b4e32";

}  // namespace

// An equal BIOS UUID gives 50 points, a shared disk 25 and a shared MAC 25; one common MAC is
// enough. With a new disk and one MAC left the sum is 50 + 0 + 25 = 75. Lists that are null or
// empty on both sides earn nothing, so a machine without disks reaches at most 75.
TEST(DeviceSignature, ScoresTheComparisonCases) {
  const DeviceSignature stored{"bios-1", std::vector<std::string>{"DISK-1"}, Macs{{"aa:aa", "bb:bb"}}};
  struct Case {
    const char* name;
    DeviceSignature stored, fresh;
    int score;
  } cases[] = {
      {"nothing changed", stored, stored, 100},
      {"all MACs replaced", stored, {"bios-1", std::vector<std::string>{"DISK-1"}, Macs{{"cc:cc"}}}, 75},
      {"new disk, one MAC left", stored, {"bios-1", std::vector<std::string>{"DISK-2"}, Macs{{"cc:cc", "bb:bb"}}}, 75},
      {"new disk and new MACs", stored, {"bios-1", std::vector<std::string>{"DISK-2"}, Macs{{"cc:cc"}}}, 50},
      {"new BIOS UUID", stored, {"bios-2", std::vector<std::string>{"DISK-1"}, Macs{{"aa:aa", "bb:bb"}}}, 50},
      {"BIOS UUID compared exactly", stored, {"BIOS-1", std::vector<std::string>{"DISK-1"}, Macs{{"aa:aa"}}}, 50},
      {"stored MACs null", {"bios-1", std::vector<std::string>{"DISK-2"}, std::nullopt},
       {"bios-1", std::vector<std::string>{"DISK-1"}, Macs{{"aa:aa"}}}, 50},
      {"stored MACs empty", {"bios-1", std::vector<std::string>{"DISK-2"}, Macs{std::vector<std::string>{}}},
       {"bios-1", std::vector<std::string>{"DISK-1"}, Macs{std::vector<std::string>{}}}, 50},
      {"no disks collected", {"bios-1", std::nullopt, Macs{{"aa:aa"}}}, {"bios-1", std::nullopt, Macs{{"aa:aa"}}}, 75},
      // A disk without a serial (and an adapter without an address) shares nothing with another one.
      {"both disk serials empty", {"bios-1", std::vector<std::string>{""}, Macs{{"aa:aa"}}},
       {"bios-1", std::vector<std::string>{""}, Macs{{"cc:cc"}}}, 50},
      {"empty MAC entries", {"bios-1", std::vector<std::string>{"DISK-1"}, Macs{{"", "aa:aa"}}},
       {"bios-1", std::vector<std::string>{"DISK-2"}, Macs{{""}}}, 50},
      {"empty serial, MAC kept", {"bios-1", std::vector<std::string>{""}, Macs{{"aa:aa"}}},
       {"bios-1", std::vector<std::string>{""}, Macs{{"aa:aa"}}}, 75},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_uuid::SignatureScore(c.stored, c.fresh), c.score) << c.name;
    // True means the device has changed. Losing the disk or the MACs alone leaves 75 and is
    // tolerated; losing both, or just the BIOS UUID, leaves 50 and is not.
    EXPECT_EQ(device_uuid::CompareSignature(c.stored, c.fresh), c.score <= 50) << c.name;
  }
}

// The expected values are fixed because derived UUIDs end up in stored signatures: a different
// derivation would cost a prefixed device its 50 BIOS points, and it would count as changed.
TEST(DeviceSignature, CustomPrefixDerivesTheFnv1UuidOfPrefixAndBiosUuid) {
  EXPECT_EQ(device_uuid::DeriveBiosUuid("acme", kBiosLower), "7f47ecae-b50d-3cf2-c1bd-f6cbb46bcb77");
  EXPECT_EQ(device_uuid::DeriveBiosUuid("x", ""), "a68bb26c-0f8b-5822-836d-bc78c68ca4bd");
}

TEST(DeviceSignature, HardwareAddressesAsLowerCaseHexPairs) {
  // The empty and the all-zero address are left out and the others keep their order. The last byte
  // 0x03 must print as "03", with its leading zero.
  std::vector<std::vector<uint8_t>> found = {
      {0x3c, 0x52, 0x82, 0xAA, 0xBB, 0xCC}, {}, {0, 0, 0, 0, 0, 0}, {0xA4, 0xC3, 0xF0, 0x11, 0x22, 0x03},
      std::vector<uint8_t>(20, 0x80)};  // an InfiniBand address is 20 bytes long
  EXPECT_EQ(device_uuid::FormatMacAddrs(found),
            (std::vector<std::string>{"3c:52:82:aa:bb:cc", "a4:c3:f0:11:22:03",
                                      "80:80:80:80:80:80:80:80:80:80:80:80:80:80:80:80:80:80:80:80"}));
  EXPECT_TRUE(device_uuid::FormatMacAddrs({}).empty());
}

TEST(DeviceSignature, StoredFormAndRoundTrip) {
  fakes::TempDir tmp;
  auto path = tmp / "device_signature";
  DeviceSignature sig{kBiosLower, std::vector<std::string>{"WD-1<2>&3"}, std::nullopt};
  ASSERT_TRUE(device_uuid::SaveToFile(path, sig));
  EXPECT_EQ(fakes::ReadText(path),
            R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f4b4e32","disk_uuids":["WD-1\u003c2\u003e\u00263"],"mac_addrs":null})");
  // The fallback is an empty signature, so a failed load shows up as a mismatch.
  EXPECT_EQ(device_uuid::LoadFromFile(path).value_or(DeviceSignature{}), sig);

  // An existing longer file is replaced, not overwritten in part.
  sig.MacAddrs = std::vector<std::string>{"aa:bb"};
  fakes::WriteText(path, std::string(500, ' '));
  ASSERT_TRUE(device_uuid::SaveToFile(path, sig));
  EXPECT_EQ(device_uuid::LoadFromFile(path).value_or(DeviceSignature{}), sig);

  // Three ways to fail: no file, JSON that breaks off, and valid JSON with a number where text
  // belongs.
  EXPECT_FALSE(device_uuid::LoadFromFile(tmp / "missing"));
  fakes::WriteText(path, "{\"bios_uuid\":");
  EXPECT_FALSE(device_uuid::LoadFromFile(path));
  fakes::WriteText(path, R"({"bios_uuid":1})");
  EXPECT_FALSE(device_uuid::LoadFromFile(path));
}

TEST(DeviceSignature, PrintsAsFieldValuesInBraces) {
  EXPECT_EQ(fmt::format("{}", DeviceSignature{"u", std::vector<std::string>{"d"}, Macs{{"m1", "m2"}}}), "{u [d] [m1 m2]}");
  // Unset lists print as [], so unlike the stored form this text does not tell null from empty.
  EXPECT_EQ(fmt::format("{}", DeviceSignature{}), "{ [] []}");
}
