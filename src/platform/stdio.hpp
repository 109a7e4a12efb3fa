#pragma once
// The process's standard streams and the local clock facts that go with its log lines.
#include <chrono>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace platform {

// Makes the file at path (opened for appending, created with perm when missing) the process's
// standard error, so everything written there from now on, crash output included, lands in it.
core::Status RedirectStdErr(const std::filesystem::path& path, unsigned perm);

// The local time zone in effect at t: its offset east of UTC and its abbreviation ("CET").
struct LocalZone {
  int utcOffsetSeconds = 0;
  std::string abbreviation;
};
LocalZone LocalZoneAt(std::chrono::system_clock::time_point t);

}  // namespace platform
