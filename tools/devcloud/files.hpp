#pragma once
// File helpers of the state folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace devcloud {

// Replaces path with text in one step (a temporary file renamed over it), owner read-write
// only, so a reader never sees half a file and secrets never sit in a readable file.
core::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view text, unsigned perm);
inline core::Status WriteSecretFile(const std::filesystem::path& path, std::string_view text) {
  return WriteFileAtomic(path, text, 0600);
}

core::Result<std::string> ReadText(const std::filesystem::path& path);

// Lower-case hexadecimal of random bytes.
core::Result<std::string> RandomHex(std::size_t bytes);
// A random identifier in the 8-4-4-4-12 form.
core::Result<std::string> RandomId();

// Why path cannot serve as a cloud state folder, or "" when it can: a folder of its own (not the
// file system root) that is new with an existing parent, empty, or already holds cloud state.
// A typo never scatters the cloud's files over another folder.
std::string StateFolderProblem(const std::filesystem::path& path);

// Case-insensitive comparison of ASCII names, the way account names compare.
bool SameName(std::string_view a, std::string_view b);

}  // namespace devcloud
