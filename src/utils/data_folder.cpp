#include "utils/data_folder.hpp"

#include <cstdlib>

namespace utils {

core::Result<std::filesystem::path> GetDataFolder(std::string_view subPath) {
  // The common application-data folder; $PROGRAMDATA moves it (tests, demo, packaging).
  const char* env = std::getenv("PROGRAMDATA");
  std::filesystem::path base = env != nullptr ? env : "/var/lib";
  if (base.empty()) return core::Fail("unable to find program data path");
  std::filesystem::path d = base / "Brennock" / "OrbixIdentityAgent";
  if (!subPath.empty()) d /= std::filesystem::path(subPath).relative_path();
  return d.lexically_normal();
}

}  // namespace utils
