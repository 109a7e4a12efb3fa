#pragma once
// The agent's data folder D: the common application-data folder (platform/host.hpp) joined
// with "Brennock/OrbixIdentityAgent". Looked up on every call so tests can move it.
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace utils {

// D, or D joined with subPath ("data/verifier.db" gives D/data/verifier.db).
core::Result<std::filesystem::path> GetDataFolder(std::string_view subPath = "");

}  // namespace utils
