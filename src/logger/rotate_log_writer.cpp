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
  auto size = fp_->Size();
  if (!size) {
    Report("stat", path_);
    return core::Fail(size.error());
  }
  if (*size > kMaxLogSize) {
    if (auto st = Rotate(); !st) return core::Fail(st.error());
  }
  if (auto st = fp_->Write(bytes); !st) return core::Fail(st.error());
  return bytes.size();
}

}  // namespace logger
