/*
 * Handles the files of the state folder and the random identifiers used with them. Text goes to a
 * neighbouring temporary file and is then renamed over its target, so an interrupted write leaves
 * the previous file in place. The folder check only looks and never creates or changes anything,
 * which lets it run while the command line is still being parsed.
 */
#include "devcloud/files.hpp"

#include <array>
#include <system_error>

#include <openssl/rand.h>

#include "core/json.hpp"
#include "utils/files.hpp"

namespace devcloud {

core::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view text, unsigned perm) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return core::Fail(core::Errorf("create folder '{}': {}", path.parent_path().string(), ec.message()));
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // A leftover from an interrupted run would block the exclusive open below. The result is not
  // checked here because that open reports a file that could not be removed.
  std::filesystem::remove(tmp, ec);
  if (auto st = utils::WriteFile(tmp, text, utils::OpenMode::kWriteExclusive, perm); !st) return st;
  // The temporary file sits in the same folder, hence on the same file system, where a rename
  // replaces the target in one step.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return core::Fail(core::Errorf("replace '{}': {}", path.string(), ec.message()));
  }
  return core::Ok();
}

std::string StateFolderProblem(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string name = "'" + path.string() + "'";
  if (path.empty()) return "the state folder is empty";
  std::error_code ec;
  // Links and dot parts are resolved first, so a path such as /tmp/.. is recognised as the root.
  const fs::path full = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return name + ": " + ec.message();
  if (full == full.root_path()) return name + " is the file system root; give the cloud a folder of its own";
  const auto status = fs::status(full, ec);
  if (!fs::exists(status)) {
    if (!fs::is_directory(full.parent_path(), ec))
      return name + " does not exist and neither does its parent folder '" + full.parent_path().string() + "'";
    return "";
  }
  if (!fs::is_directory(status)) return name + " is not a folder";
  bool empty = true;
  for (const auto& entry : fs::directory_iterator(full, ec)) {
    const auto file = entry.path().filename();
    for (const char* mark : {"directory.json", "devices", "uploads", "packages", "ca.pem", "admin.json"}) {
      // One known name is enough to accept the folder, whatever else it holds.
      if (file == mark) return "";
    }
    empty = false;
  }
  if (ec) return name + ": " + ec.message();
  return empty ? "" : name + " holds other files and no cloud state; give a new or empty folder";
}

core::Result<std::string> ReadText(const std::filesystem::path& path) { return utils::ReadFileToBytes(path); }

core::Result<std::string> RandomHex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  // RAND_bytes reports success only with 1.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    return core::Fail("random source failed");
  }
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

core::Result<std::string> RandomId() {
  auto r = RandomHex(16);
  if (!r) return r;
  const std::string& h = *r;
  // The 32 digits are cut at 8, 12, 16 and 20.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool SameName(std::string_view a, std::string_view b) { return core::json::EqualFoldAscii(a, b); }

}  // namespace devcloud
