/*
 * Stores activity records in an SQLite table and reads, counts and deletes them by ID. Opening
 * creates the table in a transaction and only then publishes the connection through baseDb. Each
 * later operation holds mutex_, takes a snapshot of connection and path, and hands both to ExecSql
 * or QueryRows with a lambda or scan function that maps between a record and its columns.
 */
#include "db/activity_db.hpp"

#include "db/exec_sql.hpp"
#include "utils/data_folder.hpp"

namespace db {
namespace {

// AUTOINCREMENT keeps SQLite from reusing the ID of a deleted row, so an ID listed earlier cannot
// come to mean a newer record.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS activity_cache ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "level INTEGER NOT NULL, "
    "log_time TIMESTAMP NOT NULL, "
    "actor TEXT NOT NULL, "
    "event TEXT NOT NULL, "
    "display_args JSON NOT NULL);";

// Columns are read by position, so these indexes must follow the SELECT list in ListActivityCache.
ActivityCtx scanActivity(const Statement& s) {
  ActivityCtx a;
  a.ID = static_cast<std::uint64_t>(s.Int64(0));
  a.Level = static_cast<int>(s.Int64(1));
  // A time that does not read back leaves the zero time.
  a.LogTime = ParseLogTime(s.Text(2)).value_or(std::chrono::system_clock::time_point{});
  a.Actor = s.Text(3);
  a.Event = s.Text(4);
  a.UnmarshalDisplayArgs(s.Text(5));
  return a;
}

}  // namespace

core::Result<std::filesystem::path> GetActivityDbPath() { return utils::GetDataFolder("activity.db"); }

core::Status activityDb::Init() {
  auto path = GetActivityDbPath();
  if (!path) return core::Fail(path.error());
  return InitWithPath(path->string());
}

core::Status activityDb::InitWithPath(const std::string& path) {
  // Held across the check and the open, so two threads cannot both open the file. IsOpen and
  // record lock baseDb's separate mutex, so calling them here does not deadlock.
  std::lock_guard lock(mutex_);
  if (IsOpen()) return core::Ok();
  auto opened = Connection::Open(path, std::nullopt);
  if (!opened)
    return core::Fail(core::Wrapf(opened.error(), "failed to open activity db '{}' ({})", path, opened.error()));
  std::shared_ptr<Connection> conn(std::move(*opened));
  // Until record runs, conn is the sole owner, so an early return closes the connection.
  if (auto st = conn->Begin(); !st) return core::Fail(core::Wrapf(st.error(), "failed to Begin: {}", st.error()));
  core::Status created = conn->Exec(kSchema);
  if (!created)
    created = core::Fail(
        core::Wrapf(created.error(), "failed to create table {} in '{}' ({})", kActivityTable, path, created.error()));
  if (auto st = EndTransaction(*conn, std::move(created)); !st) return st;
  // Published only after the commit, so other threads do not get a connection whose table is still
  // missing.
  record(std::move(conn), path);
  return core::Ok();
}

core::Status activityDb::InsertActivityCache(std::span<const ActivityCtx> records) {
  static const std::string sql =
      fmt::format("INSERT INTO {} (level, log_time, actor, event, display_args) VALUES (?,?,?,?,?)", kActivityTable);
  std::lock_guard lock(mutex_);
  auto h = handle();
  return ExecSql<ActivityCtx>(h.conn.get(), h.path, records, sql, [](Statement& s, const ActivityCtx& a) {
    // The values are bound by position and must keep the order of the column list in sql.
    return s.Exec(a.Level, FormatLogTime(a.LogTime), a.Actor, a.Event, a.MarshalDisplayArgs());
  });
}

core::Status activityDb::DeleteActivityCache(std::span<const std::uint64_t> ids) {
  static const std::string sql = fmt::format("DELETE FROM {} WHERE id=?;", kActivityTable);
  std::lock_guard lock(mutex_);
  auto h = handle();
  return ExecSql<std::uint64_t>(h.conn.get(), h.path, ids, sql, [](Statement& s, const std::uint64_t& id) {
    // SQLite integers are signed 64-bit; this reverses the cast made in scanActivity.
    return s.Exec(static_cast<std::int64_t>(id));
  });
}

core::Result<std::vector<ActivityCtx>> activityDb::ListActivityCache(int limit) {
  static const std::string sql = fmt::format(
      "SELECT id, level, log_time, actor, event, display_args FROM {} ORDER BY id ASC LIMIT ?", kActivityTable);
  std::lock_guard lock(mutex_);
  auto h = handle();
  // SQLite reads a negative LIMIT as no limit at all, while 0 returns no rows.
  return QueryRows<ActivityCtx>(h.conn.get(), h.path, sql, scanActivity, limit);
}

core::Result<std::int64_t> activityDb::CountActivityCache() {
  static const std::string sql = fmt::format("SELECT COUNT(*) FROM {}", kActivityTable);
  std::lock_guard lock(mutex_);
  auto h = handle();
  auto rows = QueryRows<std::int64_t>(h.conn.get(), h.path, sql, [](const Statement& s) { return s.Int64(0); });
  if (!rows) return core::Fail(rows.error());
  // COUNT(*) gives one row even for an empty table; the check only keeps front() off an empty
  // vector.
  return rows->empty() ? 0 : rows->front();
}

activityDb& ActivityDb() {
  static activityDb db;
  return db;
}

}  // namespace db
