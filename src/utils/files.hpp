#pragma once
// Small file helpers shared by every component.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace utils {

enum class OpenMode {
  kWriteTruncate,  // write-only, created if missing, truncated
  kAppend,         // write-only, created if missing, appending
  kWriteExclusive, // write-only, must not exist yet
};

core::Result<std::string> ReadFileToBytes(const std::filesystem::path& path);
// Writes all bytes, flushes them to disk and closes the file.
// Errors: "Failed to open file '<path>' (<cause>)", "Failed to write file '<path>' (<cause>)".
core::Status WriteFile(const std::filesystem::path& path, std::string_view bytes, OpenMode mode, unsigned perm);
// Sets the permission bits of a file or folder.
core::Status SetFilePermForCredProvider(const std::filesystem::path& path, unsigned perm);
// True when the path's status can be queried (file or folder alike).
bool IsFileExist(const std::filesystem::path& path);
bool IsDirExist(const std::filesystem::path& path);

template <typename T>
core::Status ReadFileToStruct(const std::filesystem::path& path, T& out) {
  auto bytes = ReadFileToBytes(path);
  if (!bytes) return core::Fail(bytes.error());
  return core::json::DecodeInto(*bytes, out);
}

}  // namespace utils
