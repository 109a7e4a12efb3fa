#include "utils/files.hpp"

#include "platform/file.hpp"

namespace utils {

core::Result<std::string> ReadFileToBytes(const std::filesystem::path& path) {
  auto f = platform::File::Open(path, platform::FileMode::kRead, 0);
  if (!f) return core::Fail(f.error());
  return f->ReadAll();
}

core::Status WriteFile(const std::filesystem::path& path, std::string_view bytes, OpenMode mode, unsigned perm) {
  platform::FileMode m = platform::FileMode::kWriteTruncate;
  if (mode == OpenMode::kAppend) m = platform::FileMode::kAppend;
  if (mode == OpenMode::kWriteExclusive) m = platform::FileMode::kWriteExclusive;
  auto f = platform::File::Open(path, m, perm);
  if (!f) return core::Fail(core::Wrapf(f.error(), "Failed to open file '{}' ({})", path.string(), f.error()));
  if (auto st = f->Write(bytes); !st) {
    return core::Fail(core::Wrapf(st.error(), "Failed to write file '{}' ({})", path.string(), st.error()));
  }
  if (auto st = f->Sync(); !st) return st;
  return f->Close();
}

core::Status SetFilePermForCredProvider(const std::filesystem::path& path, unsigned perm) {
  return platform::SetPermissions(path, perm);
}

bool IsFileExist(const std::filesystem::path& path) { return platform::PathExists(path); }
bool IsDirExist(const std::filesystem::path& path) { return platform::PathExists(path); }

}  // namespace utils
