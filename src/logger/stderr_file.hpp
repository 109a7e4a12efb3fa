#pragma once
// The standard-error file: crash output and the log writer's own failures end up here.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace logger {

// Opens path for appending (created with 0600 when missing), writes the "Init at <time>"
// header and makes the file the process's standard error.
core::Status InitStdErrFile(const std::filesystem::path& path);

// Writes text and a carriage return plus line feed to the standard-error file. Before
// InitStdErrFile has succeeded there is no such file and nothing is written.
core::Result<size_t> WriteStderrFile(std::string_view text);

// The header's time: "2006-01-02 15:04:05.5 +0100 CET m=+0.001234567" (fraction without
// trailing zeros, zone offset and abbreviation, then the process's monotonic clock reading).
std::string FormatInitTime(std::chrono::system_clock::time_point t, int utcOffsetSeconds,
                           std::string_view zoneAbbreviation, std::chrono::nanoseconds monotonic);

// Tests only: InitStdErrFile without taking over the process's standard error.
core::Status UseStdErrFileForTest(const std::filesystem::path& path);
// Tests only: back to no standard-error file.
void CloseStdErrFileForTest();

}  // namespace logger
