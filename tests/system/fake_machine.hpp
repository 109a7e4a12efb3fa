#pragma once
// A machine laid out in a temporary folder: kernel information folders, OS description,
// firmware table and block devices, for the readers of the system facts and the signature.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "platform/system_sources.hpp"

namespace fakes {

// One SMBIOS structure: formatted area after the 4-byte header, then its strings.
struct SmbiosStructure {
  uint8_t type = 0;
  std::string formatted;
  std::vector<std::string> strings;
};

inline std::string BuildSmbiosTable(const std::vector<SmbiosStructure>& structures) {
  std::string out;
  uint16_t handle = 0;
  for (const auto& s : structures) {
    out.push_back(static_cast<char>(s.type));
    out.push_back(static_cast<char>(4 + s.formatted.size()));
    out.push_back(static_cast<char>(handle & 0xFF));
    out.push_back(static_cast<char>(handle >> 8));
    ++handle;
    out += s.formatted;
    for (const auto& str : s.strings) {
      out += str;
      out.push_back('\0');
    }
    if (s.strings.empty()) out.push_back('\0');
    out.push_back('\0');
  }
  return out;
}

// A system-information structure: manufacturer, product and version strings 1 to 3, the serial
// number string number serialIndex, then the UUID field.
inline SmbiosStructure SystemInformation(uint8_t serialIndex, const std::array<uint8_t, 16>& uuid,
                                         std::vector<std::string> strings) {
  SmbiosStructure s{1, std::string(), std::move(strings)};
  s.formatted = {1, 2, 3, static_cast<char>(serialIndex)};
  for (uint8_t b : uuid) s.formatted.push_back(static_cast<char>(b));
  s.formatted += std::string("\x06\x00\x00", 3);  // wake-up type, SKU, family
  return s;
}

// A 64-bit ("_SM3_") entry point of the given version, or a 32-bit one ("_SM_") when sm3 is false.
inline std::string EntryPoint(uint8_t major, uint8_t minor, bool sm3 = true) {
  std::string ep(sm3 ? 24 : 31, '\0');
  if (sm3) {
    ep.replace(0, 5, "_SM3_");
    ep[6] = 24;
    ep[7] = static_cast<char>(major);
    ep[8] = static_cast<char>(minor);
  } else {
    ep.replace(0, 4, "_SM_");
    ep[5] = 31;
    ep[6] = static_cast<char>(major);
    ep[7] = static_cast<char>(minor);
    ep.replace(16, 5, "_DMI_");
  }
  return ep;
}

class FakeMachine {
 public:
  FakeMachine() {
    roots_.sysfs = dir_ / "sys";
    roots_.procfs = dir_ / "proc";
    roots_.etc = dir_ / "etc";
    roots_.dev = dir_ / "dev";
    for (const auto& p : {roots_.sysfs, roots_.procfs, roots_.etc, roots_.dev}) std::filesystem::create_directories(p);
  }
  const platform::SourceRoots& roots() const { return roots_; }

  void Sys(const std::string& rel, const std::string& text) const { WriteText(roots_.sysfs / rel, text); }
  void Proc(const std::string& rel, const std::string& text) const { WriteText(roots_.procfs / rel, text); }
  void Etc(const std::string& rel, const std::string& text) const { WriteText(roots_.etc / rel, text); }

  void Firmware(const std::string& entryPoint, const std::string& table) const {
    Sys("firmware/dmi/tables/smbios_entry_point", entryPoint);
    Sys("firmware/dmi/tables/DMI", table);
  }

  // The root file system as the mount table shows it.
  void RootOn(const std::string& device, const std::string& fsType, const std::string& source) const {
    Proc("self/mountinfo",
         "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
         "25 1 " + device + " / / rw,relatime shared:1 - " + fsType + " " + source + " rw\n"
         "30 25 0:24 / /run rw - tmpfs tmpfs rw\n");
  }

  // A block device folder under sys/devices, reachable as sys/dev/block/<device>.
  std::filesystem::path BlockDevice(const std::string& relDir, const std::string& device, const std::string& name) const {
    auto dir = roots_.sysfs / "devices" / relDir;
    WriteText(dir / "uevent", "MAJOR=x\nMINOR=y\nDEVNAME=" + name + "\nDEVTYPE=disk\n");
    WriteText(dir / "dev", device + "\n");
    std::filesystem::create_directories(roots_.sysfs / "dev" / "block");
    std::filesystem::create_directory_symlink(dir, roots_.sysfs / "dev" / "block" / device);
    return dir;
  }
  std::filesystem::path Partition(const std::filesystem::path& disk, const std::string& device, const std::string& name) const {
    auto rel = std::filesystem::relative(disk / name, roots_.sysfs / "devices");
    auto dir = BlockDevice(rel.string(), device, name);
    WriteText(dir / "partition", "1\n");
    return dir;
  }
  // Makes member a device beneath holder (a device-mapper or RAID member).
  void Member(const std::filesystem::path& holder, const std::filesystem::path& member) const {
    std::filesystem::create_directories(holder / "slaves");
    std::filesystem::create_directory_symlink(member, holder / "slaves" / member.filename());
  }

  void NetInterface(const std::string& name, int index, const std::string& address) const {
    Sys("devices/virtual/net/" + name + "/address", address + "\n");
    Sys("devices/virtual/net/" + name + "/ifindex", std::to_string(index) + "\n");
    std::filesystem::create_directories(roots_.sysfs / "class" / "net");
    std::filesystem::create_directory_symlink(roots_.sysfs / "devices/virtual/net" / name,
                                              roots_.sysfs / "class" / "net" / name);
  }

 private:
  TempDir dir_;
  platform::SourceRoots roots_;
};

}  // namespace fakes
