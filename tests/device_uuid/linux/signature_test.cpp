#include <gtest/gtest.h>

#include <sys/stat.h>

#include "device_uuid/device_signature.hpp"
#include "system/linux/fake_machine.hpp"

using device_uuid::DeviceSignature;

namespace {

using Macs = std::optional<std::vector<std::string>>;

constexpr std::array<uint8_t, 16> kUuid = {0x44, 0x45, 0x4c, 0x4c, 0x42, 0x00, 0x10, 0x35,
                                           0x80, 0x52, 0xb4, 0xc0, 0x4f, 0x4b, 0x4e, 0x32};
constexpr const char* kBiosLower = "4c4c4544-0042-3510-8052-b4c04f4b4e32";

// A PC whose firmware reports kUuid (upper-case in its text form), root on an ATA disk
// partition, two network adapters and a loopback.
struct Pc : fakes::FakeMachine {
  Pc() {
    Firmware(fakes::EntryPoint(2, 8, false),
             fakes::BuildSmbiosTable({fakes::SystemInformation(4, kUuid, {"Maker", "Box", "1.0", "SN"})}));
    RootOn("8:2", "ext4", "/dev/sda2");
    disk = BlockDevice("pci0000:00/ata1/host0/target0:0:0/0:0:0:0/block/sda", "8:0", "sda");
    Partition(disk, "8:2", "sda2");
    // Unit serial number page: header, then the serial padded as the drive reports it.
    std::string page("\x00\x80\x00\x11", 4);
    page += "  WD-WX12A3456789XX";  // the bytes beyond the stated length are not part of it
    Sys(std::filesystem::relative(disk / "device" / "vpd_pg80", roots().sysfs).string(), page);
    NetInterface("wlan0", 3, "A4:C3:F0:11:22:33");
    NetInterface("lo", 1, "00:00:00:00:00:00");
    NetInterface("eth0", 2, "3c:52:82:aa:bb:cc");
    NetInterface("tun0", 4, "");
  }
  device_uuid::Sources Sources(std::string prefix = "") const {
    device_uuid::Sources s;
    s.machineGuid = [this]() -> core::Result<std::string> {
      if (machineId.empty()) return core::Fail("no machine id");
      return machineId;
    };
    s.customPrefix = [prefix] { return prefix; };
    return s;
  }
  std::filesystem::path disk;
  std::string machineId = "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4";
};

}  // namespace

TEST(DeviceSignature, CollectsFromFirmwareDiskAndAdapters) {
  Pc pc;
  auto sig = device_uuid::CollectDeviceSignature(pc.Sources());
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->BiosUuid, kBiosLower);  // the firmware's upper-case text, stored in lower case
  EXPECT_EQ(sig->DiskUuids, (std::vector<std::string>{"WD-WX12A3456789"}));
  EXPECT_EQ(sig->MacAddrs, (Macs{{"3c:52:82:aa:bb:cc", "a4:c3:f0:11:22:33"}}));
}

TEST(DeviceSignature, CustomPrefixDerivesAStableUuid) {
  Pc pc;
  auto first = device_uuid::CollectDeviceSignature(pc.Sources("acme"));
  auto second = device_uuid::CollectDeviceSignature(pc.Sources("acme"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->BiosUuid, "7f47ecae-b50d-3cf2-c1bd-f6cbb46bcb77");
  EXPECT_EQ(second->BiosUuid, first->BiosUuid);
  EXPECT_FALSE(device_uuid::CompareSignature(*first, *second));
  EXPECT_NE(device_uuid::CollectDeviceSignature(pc.Sources("other"))->BiosUuid, first->BiosUuid);
}

TEST(DeviceSignature, MachineIdStandsInWhereTheFirmwareHasNoUuid) {
  Pc pc;
  // "Not present" in the firmware.
  pc.Firmware(fakes::EntryPoint(2, 8, false), fakes::BuildSmbiosTable({fakes::SystemInformation(4, {}, {"a", "b", "c", "SN"})}));
  EXPECT_EQ(device_uuid::GetBiosUuid(pc.Sources()).value_or(""), "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
  // No firmware table at all (a container); the prefix applies to the stand-in as well.
  std::filesystem::remove_all(pc.roots().sysfs / "firmware");
  EXPECT_EQ(device_uuid::GetBiosUuid(pc.Sources()).value_or(""), "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
  EXPECT_EQ(device_uuid::CollectDeviceSignature(pc.Sources("acme"))->BiosUuid, "e9ca5eaa-9298-16ac-bd3b-baa12c294c41");
  // Neither: the collection fails.
  pc.machineId.clear();
  EXPECT_FALSE(device_uuid::CollectDeviceSignature(pc.Sources()));
}

TEST(DeviceSignature, SystemDiskSerialThroughTheDeviceStack) {
  Pc pc;
  // Root on device-mapper over an NVMe partition: the serial of the disk beneath.
  auto nvme = pc.BlockDevice("pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1", "259:0", "nvme0n1");
  pc.Sys(std::filesystem::relative(nvme / "device" / "serial", pc.roots().sysfs).string(), "S4EWNX0R123456      \n");
  auto part = pc.Partition(nvme, "259:2", "nvme0n1p2");
  auto dm = pc.BlockDevice("virtual/block/dm-0", "253:0", "dm-0");
  pc.Member(dm, part);
  pc.RootOn("253:0", "ext4", "/dev/mapper/root");
  EXPECT_EQ(device_uuid::GetDiskUuids(pc.Sources()).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"S4EWNX0R123456"}));

  // A virtual disk that reports no serial.
  auto vda = pc.BlockDevice("pci0000:00/virtio1/block/vda", "254:0", "vda");
  pc.RootOn("254:0", "ext4", "/dev/vda");
  EXPECT_EQ(device_uuid::GetSystemVolumeDiskUuid(pc.Sources()).value_or("?"), "");
  pc.Sys(std::filesystem::relative(vda / "serial", pc.roots().sysfs).string(), "876633763374471");
  EXPECT_EQ(device_uuid::GetSystemVolumeDiskUuid(pc.Sources()).value_or("?"), "876633763374471");

  // A container's overlay root lies on no disk: an empty serial, not a failure.
  pc.RootOn("0:45", "overlay", "overlay");
  auto sig = device_uuid::CollectDeviceSignature(pc.Sources());
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->DiskUuids, (std::vector<std::string>{""}));

  // A root device the kernel does not show.
  pc.RootOn("8:7", "ext4", "/dev/sda7");
  auto missing = device_uuid::CollectDeviceSignature(pc.Sources());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Cannot find disk 8:7");
}

TEST(DeviceSignature, NoAdaptersGiveANullList) {
  Pc pc;
  std::filesystem::remove_all(pc.roots().sysfs / "class" / "net");
  std::filesystem::create_directories(pc.roots().sysfs / "class" / "net");
  auto sig = device_uuid::CollectDeviceSignature(pc.Sources());
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->MacAddrs, std::nullopt);
}


TEST(DeviceSignature, StoredFileIsOwnerReadWriteOnly) {
  fakes::TempDir tmp;
  auto path = tmp / "device_signature";
  ASSERT_TRUE(device_uuid::SaveToFile(path, DeviceSignature{kBiosLower, std::vector<std::string>{"WD-1"}, std::nullopt}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
