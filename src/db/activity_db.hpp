#pragma once
// The activity database, "activity.db" (unencrypted): activity records cached until they are
// uploaded (table activity_cache). Every operation runs under the object's mutex.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/base_db.hpp"
#include "db/records.hpp"

namespace db {

inline constexpr std::string_view kActivityTable = "activity_cache";

// D/activity.db.
core::Result<std::filesystem::path> GetActivityDbPath();

class activityDb : public baseDb {
 public:
  // Opens D/activity.db (a path error is returned as it is).
  core::Status Init();
  // Succeeds at once when already open; otherwise opens path and creates the table inside a
  // transaction.
  core::Status InitWithPath(const std::string& path);

  // Inserts the records (their ID is ignored: the table assigns it), one transaction.
  core::Status InsertActivityCache(std::span<const ActivityCtx> records);
  core::Status DeleteActivityCache(std::span<const std::uint64_t> ids);
  // At most limit records, lowest IDs first.
  core::Result<std::vector<ActivityCtx>> ListActivityCache(int limit);
  // How many records wait for upload.
  core::Result<std::int64_t> CountActivityCache();

 private:
  std::mutex mutex_;
};

// The process-wide activity database, created unopened on first use.
activityDb& ActivityDb();

}  // namespace db
