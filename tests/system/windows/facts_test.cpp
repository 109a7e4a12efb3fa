// The system facts as Windows gives them, run under Wine. Where Wine's answers differ from a
// real Windows the test says so and checks what Wine shows.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "platform/system_facts.hpp"
#include "system/manager.hpp"
#include "system/smbios.hpp"

namespace {

// Wine's ntdll exports its version; Windows' does not.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool IsUuidText(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

TEST(WindowsFacts, ReportWindowsAndRealNumbers) {
  sysfacts::Manager m;
  EXPECT_EQ(m.Platform(), "Windows");

  auto memory = m.Memory();
  ASSERT_TRUE(memory) << memory.error().Message();
  EXPECT_GT(*memory, 64ULL << 20);

  auto cpu = m.CpuInfo();
  ASSERT_TRUE(cpu) << cpu.error().Message();
  EXPECT_GE(cpu->PhysicalCores, 1u);
  EXPECT_GE(cpu->LogicalCores, cpu->PhysicalCores);
  // The machine's processors; the runtime counts only those this process may run on (Wine
  // takes its affinity, as taskset narrows it), never more.
  EXPECT_GE(cpu->LogicalCores, std::thread::hardware_concurrency());
  EXPECT_FALSE(cpu->Name.empty());

  auto boot = m.Uptime();
  ASSERT_TRUE(boot) << boot.error().Message();
  const auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_GT(*boot, 946684800u);  // 2000-01-01
  EXPECT_LE(*boot, now);

  auto storage = m.StorageInfo();
  ASSERT_TRUE(storage) << storage.error().Message();
  EXPECT_GT(storage->Total, 0);
  EXPECT_GE(storage->Usage, 0);
  EXPECT_LE(storage->Usage, storage->Total);

  auto host = m.Hostname();
  ASSERT_TRUE(host) << host.error().Message();
  EXPECT_FALSE(host->empty());

  auto os = m.OsInfo();
  ASSERT_TRUE(os) << os.error().Message();
  EXPECT_TRUE(os->Name.starts_with("Microsoft Windows")) << os->Name;
  EXPECT_FALSE(os->Version.empty());

  // Without volume encryption (Wine has no such namespace, nor has a Windows edition without
  // it) the system volume counts as not encrypted, without an error.
  auto encrypted = m.IsDiskEncrypted();
  ASSERT_TRUE(encrypted) << encrypted.error().Message();
  if (UnderWine()) {
    EXPECT_FALSE(*encrypted);
  }

  auto facts = m.Collect();
  EXPECT_EQ(facts.Platform, "Windows");
  EXPECT_EQ(facts.Memory.value_or(0), *memory);
}

TEST(WindowsFacts, SmbiosTableFromTheFirmwareInterface) {
  auto raw = sysfacts::Manager().ReadSMBIOS();
  ASSERT_TRUE(raw) << raw.error().Message();
  ASSERT_TRUE(*raw);  // Windows always hands a table over, and so does Wine
  EXPECT_GE((*raw)->SMBIOSMajorVersion, 2);
  std::vector<int> types;
  sysfacts::smbios::WalkStructures((*raw)->SMBIOSTableData, [&](const sysfacts::smbios::dmiHeader& h) {
    types.push_back(h.Type);
    return true;
  });
  EXPECT_NE(std::find(types.begin(), types.end(), 1), types.end()) << "no system-information structure";

  auto hw = sysfacts::Manager().HwIdInfo();
  ASSERT_TRUE(hw) << hw.error().Message();
  EXPECT_TRUE(IsUuidText(hw->Uuid) || hw->Uuid == "Not present" || hw->Uuid == "Not settable") << hw->Uuid;
}

TEST(WindowsFacts, SystemVolumeIdIsItsGuid) {
  std::vector<std::string> skipped;
  auto id = platform::SystemVolumeId([&](const std::string& s) { skipped.push_back(s); });
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(IsUuidText(*id)) << *id;
  if (UnderWine()) {
    // Wine makes a drive's volume GUID from its letter: zeros, then the letter's code.
    EXPECT_EQ(*id, "00000000-0000-0000-0000-000000000043");
  }
  EXPECT_EQ(sysfacts::GetSystemVolumeUuid().value_or(""), *id);
}

TEST(WindowsFacts, SystemDiskSerialThroughTheVolumesDiskExtents) {
  auto extents = platform::VolumeDiskExtents("\\\\?\\C:");
  ASSERT_TRUE(extents) << extents.error().Message();
  auto serial = platform::SystemDiskSerial();
  ASSERT_TRUE(serial) << serial.error().Message();
  if (UnderWine()) {
    // Wine's drives are folders of the host, on no disk: the extent list is empty, and so is
    // the serial number.
    EXPECT_TRUE(extents->empty());
    EXPECT_EQ(*serial, "");
  } else {
    ASSERT_FALSE(extents->empty());
    EXPECT_TRUE(extents->front().starts_with("\\\\.\\PHYSICALDRIVE")) << extents->front();
  }
  EXPECT_FALSE(platform::VolumeDiskExtents("\\\\?\\Q:"));
}

TEST(WindowsFacts, AdaptersWithAddressesAndHardwareAddresses) {
  auto list = platform::ListNetInterfaces();
  ASSERT_TRUE(list) << list.error().Message();
  auto lo = std::find_if(list->begin(), list->end(), [](const platform::NetInterface& i) { return i.loopback; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->up);
  EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), std::vector<uint8_t>{127, 0, 0, 1}), lo->addresses.end());

  auto hardware = platform::AdapterHardwareAddresses();
  ASSERT_TRUE(hardware) << hardware.error().Message();
  ASSERT_EQ(hardware->size(), list->size());  // one per adapter, in the same order
  EXPECT_TRUE(hardware->at(static_cast<size_t>(lo - list->begin())).empty());

  // The primary address, where there is one, is an IPv4 address of an adapter that is up.
  auto primary = sysfacts::Manager().PrimaryIP();
  if (!primary) {
    EXPECT_EQ(primary.error().Message(), "No valid net address");
  }
}
