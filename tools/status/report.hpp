#pragma once
// What orbix-status finds in the agent's data folder, how it judges it, and how it prints it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "status/snapshot.hpp"

namespace statustool {

enum Exit : int {
  kHealthy = 0,
  kDegraded = 1,  // no cloud session, databases not ready, agent not running, folder unreadable
  kDeviceGone = 2,  // removed, duplicated, or its hardware signature changed
};

// Everything read, before any judgement.
struct Findings {
  std::filesystem::path dataFolder;
  std::string folderProblem;  // empty when the folder could be read
  std::optional<std::string> deviceStatus;  // the stored device status
  std::string tenant, host;  // from the configuration store
  std::optional<status::Snapshot> snapshot;
  std::string snapshotProblem;
  bool agentRunning = false;  // the snapshot's process is alive and is the same process
  std::vector<std::string> recentErrors;  // the last error lines of the service log, oldest first
  std::int64_t now = 0;
};

struct Verdict {
  int exitCode = kHealthy;
  std::string health;  // "healthy", "degraded" or "device gone"
  std::vector<std::string> problems;
};

// Reads the folder, and asks the system whether the snapshot's process is still the agent.
Findings Gather(const std::filesystem::path& dataFolder, std::chrono::system_clock::time_point now,
                std::size_t errorLines = 5);

// A snapshot older than this many refresh periods is stale.
inline constexpr int kStalePeriods = 3;

Verdict Judge(const Findings& f);

// The same fields under the same names in both forms.
std::string RenderText(const Findings& f, const Verdict& v);
std::string RenderJson(const Findings& f, const Verdict& v);

// The last `count` error lines (level error, fatal or panic) of a service log's text.
std::vector<std::string> LastErrorLines(std::string_view logText, std::size_t count);

// "2026-05-01T10:00:00Z"; 0 is never.
std::string UtcTime(std::int64_t seconds);

}  // namespace statustool
