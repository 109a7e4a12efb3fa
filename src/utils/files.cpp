/*
 * Reads and writes whole files over the platform layer. ReplaceFile runs WriteFile on a temporary
 * file next to the target, then renames it and flushes the folder, in that order. Between the
 * write and the rename it consults a fault that tests can install, which a mutex guards. The
 * permission and existence helpers pass straight through to the platform.
 */
#include "utils/files.hpp"

#include <atomic>
#include <mutex>
#include <random>

#include "platform/file.hpp"
#include "platform/file_protection.hpp"

namespace utils {
namespace {

std::mutex g_faultMu;
std::function<core::Status(const std::filesystem::path&)> g_fault;

// The fault runs with g_faultMu held, so it must not call ReplaceFile or SetReplaceFaultForTest
// itself: both take the same mutex.
core::Status InjectedFault(const std::filesystem::path& path) {
  std::lock_guard lock(g_faultMu);
  return g_fault ? g_fault(path) : core::Status();
}

// A name no other writer uses: the file's own name, a dot prefix and a random suffix.
std::filesystem::path TempNameFor(const std::filesystem::path& path) {
  // The counter separates names made by this process, and a generator per thread needs no lock.
  // For "D/a.json", a random 0xab and a count of 10 the result is "D/.a.json.tmp-ab-a".
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return path.parent_path() /
         fmt::format(".{}.tmp-{:x}-{:x}", path.filename().string(), rng(), counter.fetch_add(1));
}

}  // namespace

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
  // Flushing before the close lets a disk error reach the caller. Sync and Close errors are
  // returned as they are, without the path.
  if (auto st = f->Sync(); !st) return st;
  return f->Close();
}

core::Status ReplaceFile(const std::filesystem::path& path, std::string_view bytes, unsigned perm) {
  const std::filesystem::path tmp = TempNameFor(path);
  if (auto st = WriteFile(tmp, bytes, OpenMode::kWriteExclusive, perm); !st) {
    std::error_code ec;
    // The error_code overload does not throw, so a failed clean-up cannot hide the write error.
    std::filesystem::remove(tmp, ec);
    return st;
  }
  core::Status st = InjectedFault(path);
  if (st) st = platform::RenameFile(tmp, path);
  if (!st) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return core::Fail(core::Wrapf(st.error(), "Failed to replace file '{}' ({})", path.string(), st.error()));
  }
  // The rename is durable only once the folder's entry is on disk.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // By now the path already holds the new content, so an error here means that its durability is
  // in doubt, not that the old content is back.
  if (auto synced = platform::SyncFolder(folder); !synced) {
    return core::Fail(core::Wrapf(synced.error(), "Failed to replace file '{}' ({})", path.string(), synced.error()));
  }
  return {};
}

void SetReplaceFaultForTest(std::function<core::Status(const std::filesystem::path&)> fault) {
  std::lock_guard lock(g_faultMu);
  g_fault = std::move(fault);
}

core::Status NarrowToOwner(const std::filesystem::path& path) { return platform::NarrowToOwner(path); }

core::Status SetFilePermForCredProvider(const std::filesystem::path& path, unsigned perm) {
  return platform::SetPermissions(path, perm);
}

bool IsFileExist(const std::filesystem::path& path) { return platform::PathExists(path); }
bool IsDirExist(const std::filesystem::path& path) { return platform::PathExists(path); }

}  // namespace utils
