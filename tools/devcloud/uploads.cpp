/*
 * Turns each device upload into one timestamped JSON line and appends it to that device's file for
 * the channel. Record validates the names and the payload before it touches the disk, then does
 * the folder and file work under the mutex.
 */
#include "devcloud/uploads.hpp"

#include <fmt/chrono.h>

#include "core/json.hpp"
#include "devcloud/log.hpp"
#include "utils/files.hpp"

namespace devcloud {
namespace {

struct UploadLine {
  std::string time;
  std::string channel;
  core::json::Raw data;
  ORBIX_JSON_FIELDS(JSON_FIELD(UploadLine, time, "time"), JSON_FIELD(UploadLine, channel, "channel"),
                    JSON_FIELD(UploadLine, data, "data"))
};

// Rounding down to whole seconds keeps the remainder between 0 and 999 ms, even for times before
// 1970. 1,007 ms after the epoch gives 1970-01-01T00:00:01.007Z.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", secs, ms);
}

}  // namespace

bool IsUploadChannel(std::string_view channel) {
  return channel == "systemInfo" || channel == "systemStatus" || channel == "log" || channel == "deviceLog";
}

core::Status UploadRecorder::Record(std::string_view uuid, std::string_view channel, std::string_view data) {
  // Both names become path components below, so they are checked before a path is built from them.
  if (!IsSafeName(uuid) || !IsSafeName(channel)) return core::Fail("upload names an unusable device or channel");
  UploadLine line{Rfc3339(clock_()), std::string(channel), core::json::Raw{}};
  if (!data.empty()) {
    // Re-encode so that one record is one line whatever the sender's layout.
    auto parsed = core::json::Parse(data);
    if (!parsed) return core::Fail(core::Wrapf(parsed.error(), "upload on {} is not JSON: {}", channel, parsed.error()));
    line.data.text = core::json::Dump(*parsed);
  }
  std::filesystem::path path = layout_.Upload(uuid, channel);
  std::lock_guard lock(mu_);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // The error code decides, not the return value: create_directories also returns false when the
  // folder already exists.
  if (ec) return core::Fail(core::Errorf("create folder '{}': {}", path.parent_path().string(), ec.message()));
  // The newline goes out in the same call as the record, within the lock, so lines from concurrent
  // calls on this recorder do not mix.
  return utils::WriteFile(path, core::json::Encode(line) + "\n", utils::OpenMode::kAppend, 0644);
}

}  // namespace devcloud
