#include "logger/rotate_log_writer.hpp"

#include <filesystem>
#include <system_error>

#include "logger/stderr_file.hpp"

namespace logger {
namespace {

constexpr unsigned kLogFilePerm = 0600;

void Report(std::string_view what, const std::string& path) {
  (void)WriteStderrFile(fmt::format("Failed to {} log at '{}'", what, path));
}

std::string Rotated(const std::string& path, int n) { return fmt::format("{}_{}", path, n); }

}  // namespace

core::Status RotateLogWriter::Open() {
  auto f = platform::File::Open(path_, platform::FileMode::kAppend, kLogFilePerm);
  if (!f) {
    Report("open", path_);
    return core::Fail(f.error());
  }
  fp_.emplace(std::move(*f));
  size_.reset();
  return {};
}

core::Status RotateLogWriter::Rotate() {
  auto closed = fp_->Close();
  // The handle is gone either way; the next write opens the file again.
  fp_.reset();
  if (!closed) {
    Report("close", path_);
    return closed;
  }
  std::error_code ignored;
  std::filesystem::remove(Rotated(path_, kMaxRotatedFiles), ignored);
  for (int n = kMaxRotatedFiles - 1; n >= 1; --n) {
    std::filesystem::rename(Rotated(path_, n), Rotated(path_, n + 1), ignored);
  }
  std::filesystem::rename(path_, Rotated(path_, 1), ignored);
  return Open();
}

core::Result<size_t> RotateLogWriter::Write(std::string_view bytes) {
  std::lock_guard lock(lock_);
  if (!fp_) {
    if (auto st = Open(); !st) return core::Fail(st.error());
  }
  // The size is asked of the file after opening it, every kWritesPerSizeCheck writes (another
  // writer may append too) and before rotating; in between it is counted.
  if (!size_ || *size_ > kMaxLogSize || ++writesSinceCheck_ >= kWritesPerSizeCheck) {
    auto size = fp_->Size();
    if (!size) {
      Report("stat", path_);
      return core::Fail(size.error());
    }
    size_ = *size;
    writesSinceCheck_ = 0;
  }
  if (*size_ > kMaxLogSize) {
    if (auto st = Rotate(); !st) return core::Fail(st.error());
    size_ = 0;
  }
  if (auto st = fp_->Write(bytes); !st) {
    size_.reset();
    return core::Fail(st.error());
  }
  *size_ += bytes.size();
  return bytes.size();
}

}  // namespace logger
