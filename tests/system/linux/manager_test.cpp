/*
 * Tests the readers of system facts against a machine made of plain files, whose folders the
 * manager finds through environment variables. FullMachine lays out every source and the tests
 * compare each fact with what was written; others start from an empty machine or change the device
 * stack step by step. The manager looks at the files again on each call, so a test can alter them
 * and ask the same manager once more. The last test reads the real host instead.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "system/linux/fake_machine.hpp"
#include "system/manager.hpp"

namespace {

// Stored as in the firmware table, where the first three fields have their low byte first: 44 45
// 4c 4c reads back as 4C4C4544 and 10 35 as 3510, while the last eight bytes keep their order.
constexpr std::array<uint8_t, 16> kUuid = {0x44, 0x45, 0x4c, 0x4c, 0x42, 0x00, 0x10, 0x35,
                                           0x80, 0x52, 0xb4, 0xc0, 0x4f, 0x4b, 0x4e, 0x32};

// A file system image whose only content is an ext2 superblock carrying the given UUID.
void WriteExt2Image(const std::filesystem::path& path, const std::array<uint8_t, 16>& uuid) {
  // 64 KiB, which matches the 64 blocks of 1024 bytes declared below.
  std::string img(64 * 1024, '\0');
  // Writes the number low byte first, the byte order of ext2 on disk, whatever the host's own
  // order is.
  auto put32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) img[off + i] = static_cast<char>(v >> (8 * i));
  };
  // An ext2 superblock starts 1024 bytes into the device; all offsets below count from there.
  constexpr size_t sb = 1024;
  put32(sb + 0, 16);      // inodes
  put32(sb + 4, 64);      // blocks
  img[sb + 56] = '\x53';  // magic 0xEF53
  img[sb + 57] = '\xEF';
  put32(sb + 76, 1);  // dynamic revision
  for (size_t i = 0; i < 16; ++i) img[sb + 104 + i] = static_cast<char>(uuid[i]);
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the image is complete on disk
  // before anyone reads it. An existing image is replaced.
  std::ofstream(path, std::ios::binary) << img;
}

// A full machine: two cores with two threads each, firmware table, root on /dev/sda2.
struct FullMachine : fakes::FakeMachine {
  FullMachine() {
    Proc("sys/kernel/hostname", "build-host-7\n");
    Proc("cpuinfo", "processor\t: 0\nmodel name\t: Example CPU 9000 @ 3.00GHz\nprocessor\t: 1\nmodel name\t: Example CPU 9000 @ 3.00GHz\n");
    // Processors with the same list share a core: two different lists over four folders make 2
    // cores and 4 threads. The cpuinfo text above names only two processors, so the thread count
    // must come from these folders.
    const char* siblings[] = {"0,2\n", "1,3\n", "0,2\n", "1,3\n"};
    for (int i = 0; i < 4; ++i) Sys("devices/system/cpu/cpu" + std::to_string(i) + "/topology/thread_siblings_list", siblings[i]);
    Sys("devices/system/cpu/online", "0-3\n");           // not a processor folder
    Sys("devices/system/cpu/cpufreq/boost", "1\n");      // nor this
    Proc("meminfo", "MemTotal:        8049616 kB\nMemFree:  123 kB\n");
    Proc("stat", "cpu  1 2 3 4\nbtime 1700000000\n");
    Etc("os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
    // The system information comes second, so the reader has to step over another structure first.
    // Strings are numbered from 1, so serial index 4 selects "5CG1234XYZ".
    Firmware(fakes::EntryPoint(3, 0),
             fakes::BuildSmbiosTable({fakes::SmbiosStructure{0, "", {"Vendor"}},
                                      fakes::SystemInformation(4, kUuid, {"Maker", "Box", "1.0", "5CG1234XYZ"})}));
    // The number 8:2 ties the mount table to the partition made below; if they differ, the root
    // leads to no block device.
    RootOn("8:2", "ext4", "/dev/sda2");
    disk = BlockDevice("pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", "8:0", "sda");
    root = Partition(disk, "8:2", "sda2");
  }
  std::filesystem::path disk, root;
};

}  // namespace

// The machine is declared before the manager, here and in the tests below, so its environment is
// in place for the manager's whole life.
TEST(SystemFacts, ReadsEveryFactFromItsSource) {
  FullMachine m;
  sysfacts::Manager mgr;
  EXPECT_EQ(mgr.Platform(), "Linux");
  EXPECT_EQ(mgr.Hostname().value_or("?"), "build-host-7");
  auto cpu = mgr.CpuInfo();
  ASSERT_TRUE(cpu) << cpu.error().Message();
  EXPECT_EQ(*cpu, (sysfacts::cpuInfo{"Example CPU 9000 @ 3.00GHz", 2, 4}));
  // The kernel gives the size in kB, the manager in bytes.
  EXPECT_EQ(mgr.Memory().value_or(0), 8049616ULL * 1024);
  // Despite its name, Uptime gives the boot time in seconds since 1970, taken from btime, and not
  // a duration.
  EXPECT_EQ(mgr.Uptime().value_or(0), 1700000000ULL);
  EXPECT_EQ(mgr.OsInfo().value_or(sysfacts::osInfo{}), (sysfacts::osInfo{"Debian GNU/Linux 12 (bookworm)", "12"}));
  auto hw = mgr.HwIdInfo();
  ASSERT_TRUE(hw) << hw.error().Message();
  EXPECT_EQ(*hw, (sysfacts::hwIdInfo{"5CG1234XYZ", "4C4C4544-0042-3510-8052-B4C04F4B4E32"}));
  // The fallback is the opposite of the expected answer, so an error cannot pass as "not
  // encrypted". The other encryption checks do the same.
  EXPECT_EQ(mgr.IsDiskEncrypted().value_or(true), false);

  auto facts = mgr.Collect();
  EXPECT_EQ(facts.Platform, "Linux");
  EXPECT_EQ(facts.Hostname.value_or("?"), "build-host-7");
  EXPECT_EQ(facts.HwId.value_or(sysfacts::hwIdInfo{}).SN, "5CG1234XYZ");
}

TEST(SystemFacts, MissingSourcesGiveMissingDataOrErrorsNeverACrash) {
  fakes::FakeMachine empty;  // a container without firmware table, OS description or mount table
  sysfacts::Manager mgr;
  // Missing firmware and OS data is a success with empty fields; the "x" fallback would show up if
  // an error came back instead. The facts checked with EXPECT_FALSE below do report errors.
  EXPECT_EQ(mgr.HwIdInfo().value_or(sysfacts::hwIdInfo{"x", "x"}), sysfacts::hwIdInfo{});
  EXPECT_EQ(mgr.OsInfo().value_or(sysfacts::osInfo{"x", "x"}), sysfacts::osInfo{});
  EXPECT_FALSE(mgr.Hostname());
  EXPECT_FALSE(mgr.Memory());
  EXPECT_FALSE(mgr.Uptime());
  EXPECT_FALSE(mgr.IsDiskEncrypted());
  EXPECT_FALSE(mgr.GetSystemVolumeUuid());
  auto cpu = mgr.CpuInfo();
  ASSERT_FALSE(cpu);
  EXPECT_EQ(cpu.error().Message(), "no cpu info");

  // A processor without a name still has its cores counted.
  empty.Proc("cpuinfo", "processor\t: 0\nBogoMIPS\t: 50.00\n");
  // FullMachine has only thread_siblings_list and this processor only core_cpus_list; a core must
  // be counted from either.
  empty.Sys("devices/system/cpu/cpu0/topology/core_cpus_list", "0\n");
  EXPECT_EQ(mgr.CpuInfo().value_or(sysfacts::cpuInfo{}), (sysfacts::cpuInfo{"", 1, 1}));

  // A firmware table without its entry point cannot be read in the right byte order.
  empty.Sys("firmware/dmi/tables/DMI", fakes::BuildSmbiosTable({fakes::SystemInformation(0, kUuid, {})}));
  EXPECT_FALSE(mgr.HwIdInfo());
  // A firmware table without a system-information structure is missing data.
  empty.Firmware(fakes::EntryPoint(2, 8, false), fakes::BuildSmbiosTable({fakes::SmbiosStructure{0, "", {"Vendor"}}}));
  EXPECT_EQ(mgr.HwIdInfo().value_or(sysfacts::hwIdInfo{"x", "x"}), sysfacts::hwIdInfo{});
}

TEST(SystemFacts, DiskEncryptionFollowsTheDeviceStack) {
  FullMachine m;
  sysfacts::Manager mgr;
  // root on LVM (dm-1) over LUKS (dm-0) over sda3
  auto sda3 = m.Partition(m.disk, "8:3", "sda3");
  auto luks = m.BlockDevice("virtual/block/dm-0", "253:0", "dm-0");
  // The CRYPT- prefix of the device-mapper uuid marks an encrypted layer; the LVM- prefix below
  // does not.
  m.Sys("devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-0123456789abcdef-luks\n");
  m.Member(luks, sda3);
  auto lvm = m.BlockDevice("virtual/block/dm-1", "253:1", "dm-1");
  m.Sys("devices/virtual/block/dm-1/dm/uuid", "LVM-abcdef\n");
  m.Member(lvm, luks);

  // The root's own device is plain LVM, so the answer is found only by following slaves from dm-1
  // down to dm-0.
  m.RootOn("253:1", "ext4", "/dev/mapper/vg-root");
  EXPECT_EQ(mgr.IsDiskEncrypted().value_or(false), true);
  m.RootOn("253:0", "ext4", "/dev/mapper/luks");
  EXPECT_EQ(mgr.IsDiskEncrypted().value_or(false), true);

  // LVM straight on a partition: not encrypted.
  std::filesystem::remove_all(m.roots().sysfs / "devices/virtual/block/dm-1/slaves");
  // The old slaves folder had to go first, or dm-0 would still lie beneath dm-1. Removing it
  // deletes the link and not dm-0 itself, so an encrypted device remains on the machine but
  // outside the root's stack and must not count.
  m.Member(lvm, sda3);
  m.RootOn("253:1", "ext4", "/dev/mapper/vg-root");
  EXPECT_EQ(mgr.IsDiskEncrypted().value_or(true), false);

  // A container's overlay root has no device: no data, not encrypted.
  m.RootOn("0:45", "overlay", "overlay");
  EXPECT_EQ(mgr.IsDiskEncrypted().value_or(true), false);
}

TEST(SystemFacts, SystemVolumeUuidIsTheRootFileSystemsUuid) {
  FullMachine m;
  sysfacts::Manager mgr;
  WriteExt2Image(m.roots().dev / "sda2", {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0});
  auto uuid = mgr.GetSystemVolumeUuid();
  ASSERT_TRUE(uuid) << uuid.error().Message();
  // Unlike the firmware's, this UUID is printed in stored byte order and in lower case.
  EXPECT_EQ(*uuid, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

  // A device without a recognisable file system, and a root on no device at all.
  WriteExt2Image(m.roots().dev / "sda2", {});
  // Cut to 512 bytes, the image ends before offset 1024, where the superblock would begin.
  std::filesystem::resize_file(m.roots().dev / "sda2", 512);
  EXPECT_EQ(mgr.GetSystemVolumeUuid().error().Message(), "Cannot find system volume '/'");
  m.RootOn("0:45", "overlay", "overlay");
  EXPECT_EQ(mgr.GetSystemVolumeUuid().error().Message(), "Cannot find system volume '/'");
}

// Uses no fake machine: the host running the test must have a loopback interface with the address
// 127.0.0.1.
TEST(SystemFacts, RealInterfaceListAndVolumeSpace) {
  auto list = platform::ListNetInterfaces();
  ASSERT_TRUE(list) << list.error().Message();
  auto lo = std::find_if(list->begin(), list->end(), [](const platform::NetInterface& i) { return i.loopback; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(std::find(lo->addresses.begin(), lo->addresses.end(), std::vector<uint8_t>{127, 0, 0, 1}) != lo->addresses.end());
  // The list must come in ascending order of interface index.
  EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.index < b.index; }));

  fakes::TempDir tmp;
  auto space = platform::GetVolumeSpace(tmp.path());
  ASSERT_TRUE(space) << space.error().Message();
  EXPECT_GT(space->total, 0u);
  EXPECT_LE(space->free, space->total);
  // A path that does not exist gives an error, not a size of zero.
  EXPECT_FALSE(platform::GetVolumeSpace(tmp / "missing"));
}
