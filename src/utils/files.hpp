#pragma once
// Small file helpers shared by every component.
#include <filesystem>
#include <functional>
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
// Replaces a file's whole content in one step: the bytes go to a new temporary file in the same
// folder, are flushed to disk and renamed over the file, and the folder is flushed. After a
// failure (or a crash) at any point the file holds its old or its new content, never a part.
// Errors: "Failed to open file '<tmp>' (<cause>)", "Failed to write file '<tmp>' (<cause>)",
// "Failed to replace file '<path>' (<cause>)".
core::Status ReplaceFile(const std::filesystem::path& path, std::string_view bytes, unsigned perm);
// Tests: a failure returned by fault after the temporary file is written, before the rename.
void SetReplaceFaultForTest(std::function<core::Status(const std::filesystem::path&)> fault);
// Takes group and other permissions off the path and everything under it (links not followed);
// access-list entries for named accounts stay usable.
core::Status NarrowToOwner(const std::filesystem::path& path);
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
