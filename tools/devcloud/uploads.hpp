#pragma once
// Every upload of a device, one JSON line per message in
// <state>/uploads/<uuid>/<channel>.jsonl: {"time": RFC 3339 UTC, "channel", "data"}.
#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

#include "core/error.hpp"
#include "devcloud/state.hpp"

namespace devcloud {

// The channels a device uploads on.
bool IsUploadChannel(std::string_view channel);

class UploadRecorder {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit UploadRecorder(StateLayout layout, Clock clock = [] { return std::chrono::system_clock::now(); })
      : layout_(std::move(layout)), clock_(std::move(clock)) {}

  // data is the message's payload as JSON text (empty for none).
  core::Status Record(std::string_view uuid, std::string_view channel, std::string_view data);

 private:
  StateLayout layout_;
  Clock clock_;
  std::mutex mu_;  // one line at a time
};

}  // namespace devcloud
