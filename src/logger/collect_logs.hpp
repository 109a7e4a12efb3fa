#pragma once
// The tails of the agent's log files, as uploaded to the cloud after an error.
#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace logger {

inline constexpr std::array<std::string_view, 5> kCollectedLogFiles = {"install.log", "servicectrl.log", "stderr.txt",
                                                                       "service.log", "login.log"};
inline constexpr size_t kCollectedTailLines = 50;
// Lines carrying device log content are replaced by this placeholder rather than uploaded.
inline constexpr std::string_view kDeviceLogMarker = ">>> [deviceLog]";
inline constexpr std::string_view kDeviceLogPlaceholder = "[deviceLog] (content)";

// File name -> its last 50 pieces split at line feeds (a final line feed leaves an empty last
// piece), trimmed of surrounding white space. Files that cannot be read have no entry.
std::map<std::string, std::vector<std::string>> CollectLogs(const std::filesystem::path& folder);

}  // namespace logger
