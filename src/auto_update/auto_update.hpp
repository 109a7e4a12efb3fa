#pragma once
// Self-upgrade: when the cloud offers another agent build, reuse or download its installer
// package, check the package's MD5 against the offered checksum, and start the installer on
// it without waiting. Nothing downloaded runs unless its digest matched exactly.
//
//   if (auto st = auto_update::Update(offer, service::kAgentVersion); !st) LOG_ERROR(...);
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/http_download.hpp"
#include "protocol/records.hpp"

namespace auto_update {

// The limits of one package download: no overall time limit, but no stall, a size limit, and
// the stops that abandon it (the service stop, the end of the cloud session that asked).
using DownloadLimits = platform::DownloadLimits;

// Packages are kept in D/installers until the next service start deletes the folder.
inline constexpr std::string_view kInstallersFolder = "installers";
inline constexpr std::string_view kPackagePrefix = "installer-";
#ifdef _WIN32
inline constexpr std::string_view kPackageExtension = ".msi";  // a Windows Installer package
#else
inline constexpr std::string_view kPackageExtension = ".deb";
#endif

// Configuration key of the installer command: a JSON array of texts (program first, no
// shell); the package path is appended as the last argument.
inline constexpr std::string_view kInstallerCommandKey = "installer_command";
// Used when the key is not set: install the package with the system's package tool.
std::vector<std::string> DefaultInstallerCommand();

// A build number text parsed as a whole signed decimal number ("00203" gives 203);
// 0 when it does not parse.
long long ParseBuildNumber(std::string_view text);
// The build part of a version text: "1.0.0-00203" gives 203, 0 when there is none.
long long BuildNumberOf(std::string_view agentVersion);

// Installs the offered build unless its build number equals the agent's own (older builds
// are installed too). Returns once the installer has started.
core::Status Update(const protocol::DeviceUpgrade& offer, std::string_view agentVersion,
                    const DownloadLimits& limits = {});

// A package in the installers folder whose digest equals the offered checksum: an existing
// one, else a new download. A downloaded package that does not match stays in the folder and
// the error says so.
core::Result<std::filesystem::path> getFile(const protocol::DeviceUpgrade& offer, const DownloadLimits& limits = {});

// GETs url through platform::HttpGet (the system's proxy and trust store, redirects followed,
// within limits) and writes the whole body to path whatever the HTTP status.
// A failed request creates no file; a transfer failing midway leaves the partial file, except
// one refused for its size, whose file is deleted.
core::Status downloadFile(const std::filesystem::path& path, std::string_view url, const DownloadLimits& limits = {});

// The MD5 digest of the file as 32 lower-case hexadecimal characters.
core::Result<std::string> getMd5(const std::filesystem::path& path);

// Starts the installer command with the package path appended, detached; does not wait.
core::Status RunInstaller(const std::filesystem::path& path);

}  // namespace auto_update
