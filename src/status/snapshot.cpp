/*
 * Saves a status snapshot as JSON and loads it back; a failed read returns the helper's error,
 * never a partly filled Snapshot.
 */
#include "status/snapshot.hpp"

#include "utils/files.hpp"

namespace status {

core::Status WriteSnapshot(const std::filesystem::path& file, const Snapshot& s) {
  return utils::ReplaceFile(file, core::json::Encode(s), 0600);
}

core::Result<Snapshot> ReadSnapshot(const std::filesystem::path& file) {
  Snapshot s;
  if (auto st = utils::ReadFileToStruct(file, s); !st) return core::Fail(st.error());
  return s;
}

}  // namespace status
