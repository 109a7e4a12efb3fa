/*
 * Turns a sub-path into a normalised path under the agent's data folder.
 */
#include "utils/data_folder.hpp"

#include "platform/host.hpp"

namespace utils {

core::Result<std::filesystem::path> GetDataFolder(std::string_view subPath) {
  auto base = platform::CommonAppDataFolder();
  if (!base) return core::Fail(base.error());
  std::filesystem::path d = *base / "Brennock" / "OrbixIdentityAgent";
  // Joining an absolute path with /= would replace the folder, so relative_path drops the root
  // first: "/x" gives D/x.
  if (!subPath.empty()) d /= std::filesystem::path(subPath).relative_path();
  return d.lexically_normal();
}

}  // namespace utils
