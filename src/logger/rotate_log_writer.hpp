#pragma once
// The service log file: opened on the first write and kept open, rotated to path_1 .. path_16
// once it has grown past 1 MiB.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "logger/writer.hpp"
#include "platform/file.hpp"

namespace logger {

inline constexpr uint64_t kMaxLogSize = 1048576;
inline constexpr int kMaxRotatedFiles = 16;

class RotateLogWriter : public Writer {
 public:
  explicit RotateLogWriter(std::string path) : path_(std::move(path)) {}

  // Rotates first when the file is already larger than kMaxLogSize, so one write may take the
  // file past the limit; a single call never spans two files. Failures are also reported on
  // the standard-error file.
  core::Result<size_t> Write(std::string_view bytes) override;

  const std::string& Path() const { return path_; }

 private:
  core::Status Open();
  core::Status Rotate();

  std::mutex lock_;
  const std::string path_;
  std::optional<platform::File> fp_;
  std::optional<uint64_t> size_;  // the file's size as counted since it was last asked
  int writesSinceCheck_ = 0;
  static constexpr int kWritesPerSizeCheck = 64;
};

}  // namespace logger
