// The device signature collected from Windows' own facts, run under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>

#include "device_uuid/device_signature.hpp"
#include "system/manager.hpp"

namespace {

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

TEST(WindowsSignature, CollectedFromFirmwareDiskAndAdapters) {
  device_uuid::Sources src;
  src.machineGuid = []() -> core::Result<std::string> { return std::string("3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"); };
  src.customPrefix = [] { return std::string(); };
  auto sig = device_uuid::CollectDeviceSignature(src);
  ASSERT_TRUE(sig) << sig.error().Message();

  // The firmware's UUID in lower case (or the machine id standing in for a missing one).
  auto hw = sysfacts::Manager().HwIdInfo();
  ASSERT_TRUE(hw) << hw.error().Message();
  EXPECT_EQ(sig->BiosUuid.size(), 36u);
  if (hw->Uuid.size() == 36) {
    std::string lower = hw->Uuid;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(sig->BiosUuid, lower);
  }
  EXPECT_EQ(sig->BiosUuid.find_first_of("ABCDEF"), std::string::npos) << sig->BiosUuid;

  ASSERT_TRUE(sig->DiskUuids);
  ASSERT_EQ(sig->DiskUuids->size(), 1u);
  // Wine's system drive lies on no disk, so its serial is empty.
  if (UnderWine()) {
    EXPECT_EQ(sig->DiskUuids->front(), "");
  }

  // Every adapter with a hardware address, as lower-case pairs; the loopback has none.
  ASSERT_TRUE(sig->MacAddrs);
  for (const auto& mac : *sig->MacAddrs) {
    EXPECT_EQ(mac.size(), 17u) << mac;
    EXPECT_EQ(mac.find_first_of("ABCDEF"), std::string::npos) << mac;
  }
}
