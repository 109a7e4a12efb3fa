#pragma once
// Parsers of the kernel's and the OS's information texts, kept apart from reading them.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "system/facts.hpp"

namespace sysfacts {

// os-release: KEY=value lines, values optionally quoted shell-style; comments and blank lines skipped.
std::map<std::string, std::string> ParseOsRelease(std::string_view text);
// Name is the pretty name (else NAME, else "Linux"); Version is VERSION_ID (else VERSION).
osInfo OsInfoFromRelease(const std::map<std::string, std::string>& release);

// The first "model name" of /proc/cpuinfo, nullopt when there is none.
std::optional<std::string> CpuModelName(std::string_view cpuinfo);
// MemTotal of /proc/meminfo in bytes.
std::optional<uint64_t> MemTotalBytes(std::string_view meminfo);
// The boot time ("btime") of /proc/stat, seconds since 1970-01-01 UTC.
std::optional<uint64_t> BootTime(std::string_view stat);

// A kernel CPU list such as "0-3,8,10-11".
core::Result<std::set<unsigned>> ParseCpuList(std::string_view list);
// Cores and logical processors from each online processor's thread-sibling list: every distinct
// list is one physical core, every processor in them one logical processor.
core::Result<cpuInfo> CountCores(const std::vector<std::string>& siblingLists);

struct MountEntry {
  std::string device;  // "major:minor"
  std::string mountPoint;
  std::string fsType;
  std::string source;
};
// The entry visible at mountPoint in a mountinfo text (the last one mounted there).
std::optional<MountEntry> FindMount(std::string_view mountinfo, std::string_view mountPoint);

}  // namespace sysfacts
