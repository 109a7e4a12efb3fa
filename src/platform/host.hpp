#pragma once
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace platform {
// The machine's host name, "" when it cannot be read.
std::string HostName();
}  // namespace platform

namespace platform {
// The processor architecture in the short form the cloud expects ("amd64", "arm64", "386").
std::string Architecture();
}  // namespace platform

namespace platform {
// The common application-data folder: on Linux $PROGRAMDATA, default /var/lib; on Windows the
// known folder ProgramData, or $ORBIX_PROGRAMDATA when set (tests move it there).
core::Result<std::filesystem::path> CommonAppDataFolder();
}  // namespace platform
