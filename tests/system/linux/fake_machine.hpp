#pragma once
// A Linux machine laid out in a temporary folder: kernel information folders, OS description,
// firmware table and block devices, for the readers of the system facts and the signature. The
// roots are set in the environment for the machine's lifetime, the way the agent is pointed at them.
#include <filesystem>
#include <string>

#include "fakes/temp_dir.hpp"
#include "platform/linux/system_sources.hpp"
#include "system/smbios_fixture.hpp"

namespace fakes {

class FakeMachine {
 public:
  FakeMachine() {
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
  platform::SourceRoots roots_{dir_ / "sys", dir_ / "proc", dir_ / "etc", dir_ / "dev"};
  ScopedEnv sysfsEnv_{"ORBIX_SYSFS_ROOT", roots_.sysfs.string()};
  ScopedEnv procfsEnv_{"ORBIX_PROCFS_ROOT", roots_.procfs.string()};
  ScopedEnv etcEnv_{"ORBIX_ETC_ROOT", roots_.etc.string()};
  ScopedEnv devEnv_{"ORBIX_DEV_ROOT", roots_.dev.string()};
};

}  // namespace fakes
