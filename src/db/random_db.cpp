/*
 * Keeps user records, stored keys and offline sign-in state in one SQLite database. InitWithPath
 * opens the connection and creates the tables; the data operations then fetch that connection and
 * its path through handle(), and fail if there is none. Single-row reads go through queryOne,
 * ListUsers through QueryRows and InsertUser through ExecSql, which do the locking for them, while
 * the remaining operations lock the connection themselves. RandomDb() gives the shared instance,
 * which has to be initialised before its data can be used.
 */
#include "db/random_db.hpp"

#include "db/exec_sql.hpp"
#include "db/log.hpp"
#include "utils/data_folder.hpp"
#include "utils/files.hpp"

namespace db {
namespace {

// IF NOT EXISTS lets the script run at each opening without touching tables already there. NOCASE
// on username folds ASCII letters in the UNIQUE check and in lookups, so "Ann" and "ann" count as
// one name.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS user ("
    "userid TEXT NOT NULL PRIMARY KEY, "
    "username TEXT NOT NULL COLLATE NOCASE UNIQUE, "
    "fullname TEXT COLLATE NOCASE, "
    "pw_dirty INTEGER NOT NULL, "
    "hash_type TEXT NOT NULL, "
    "hash_meta TEXT NOT NULL, "
    "last_login INTEGER DEFAULT 0 NOT NULL);"
    "CREATE INDEX IF NOT EXISTS user_name_idx ON user (username, fullname);"
    "CREATE TABLE IF NOT EXISTS random ("
    "userid TEXT NOT NULL PRIMARY KEY, "
    "value BLOB NOT NULL, "
    "type INTEGER NOT NULL, "
    "algo TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS offline_login ("
    "userid TEXT NOT NULL PRIMARY KEY, "
    "last_online INTEGER DEFAULT 0 NOT NULL, "
    "failed INTEGER DEFAULT 0 NOT NULL, "
    "locked_until INTEGER DEFAULT 0 NOT NULL);";

// The order matters: scanUser reads these columns by position and InsertUser binds its values in
// the same sequence, so a change here has to be made in both.
constexpr std::string_view kUserColumns = "userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login";

RandomDbUserCtx scanUser(const Statement& s) {
  RandomDbUserCtx u;
  u.UserID = s.Text(0);
  u.Username = s.Text(1);
  u.FullName = s.Text(2);
  u.PwDirty = s.Int64(3) != 0;
  u.HashType = s.Text(4);
  u.HashMeta = s.Text(5);
  u.LastLogin = s.Int64(6);
  return u;
}

// Runs sql with args and reads its first row; no row gives noRow.
template <typename Row, typename... Args>
core::Result<Row> queryOne(const std::shared_ptr<Connection>& conn, std::string_view path, std::string_view sql,
                           const core::Error& noRow, Row (*scan)(const Statement&), const Args&... args) {
  if (!conn) return core::Fail(NotInitialized(path));
  // Declared before stmt, so on return the statement is destroyed first, while the connection is
  // still held.
  auto lock = conn->Lock();
  auto stmt = conn->Prepare(sql);
  if (!stmt) return core::Fail(core::Wrapf(stmt.error(), "row error, sql: '{}' ({})", sql, stmt.error()));
  if (auto st = stmt->Query(args...); !st)
    return core::Fail(core::Wrapf(st.error(), "row error, sql: '{}' ({})", sql, st.error()));
  auto next = stmt->Next();
  if (!next) return core::Fail(core::Wrapf(next.error(), "row error, sql: '{}' ({})", sql, next.error()));
  // Handed back unwrapped, so a caller can match it, as GetOfflineLogin does with
  // core::kUserNotFound. Rows after the first are not read.
  if (!*next) return core::Fail(noRow);
  return scan(*stmt);
}

crypto::Bytes scanValue(const Statement& s) { return s.Blob(0); }

}  // namespace

core::Result<std::filesystem::path> GetRandomDbPath() { return utils::GetDataFolder("random.db"); }

core::Status randomDb::Init() {
  auto path = GetRandomDbPath();
  if (!path) return core::Fail(core::Wrapf(path.error(), "failed to init randomeDb ({})", path.error()));
  return InitWithPath(path->string());
}

core::Status randomDb::InitWithPath(const std::string& path) {
  // Covers both the check and the opening, so two callers cannot open the database at once. If it
  // is already open, path is ignored, even when it differs.
  std::lock_guard lock(initMu_);
  if (IsOpen()) return core::Ok();
  auto opened = Connection::Open(path, std::nullopt);
  if (!opened)
    return core::Fail(core::Wrapf(opened.error(), "failed to open random db '{}' ({})", path, opened.error()));
  std::shared_ptr<Connection> conn(std::move(*opened));
  if (auto st = conn->Exec(kSchema); !st)
    return core::Fail(core::Wrapf(st.error(), "failed to create tables in '{}' ({})", path, st.error()));
  // Recorded only once the schema is in place: a failure above drops the connection, and a later
  // call can try again.
  record(std::move(conn), path);
  // An in-memory database has no file whose permissions could be set.
  if (path.find(":memory:") == std::string::npos) {
    if (auto st = utils::SetFilePermForCredProvider(path, 0600); !st)
      LOG_ERROR(Log(), "Failed to change random db to proper permission");
  }
  return core::Ok();
}

core::Status randomDb::InsertUser(std::span<const RandomDbUserCtx> users) {
  // COALESCE looks up the old last_login before REPLACE removes the row. With 100 stored and 200
  // passed in, 100 stays; for a new userid the lookup gives NULL and 200 is stored. REPLACE also
  // removes a row of another userid that holds the same username, and that row's last_login is not
  // carried over.
  static const std::string sql =
      fmt::format("REPLACE INTO {} ({}) VALUES (?,?,?,?,?,?,COALESCE((SELECT last_login FROM {} WHERE userid=?), ?))",
                  kRandomUserTable, kUserColumns, kRandomUserTable);
  auto h = handle();
  // Eight values for eight parameters: UserID appears twice, first as the column value and then
  // for the last_login lookup.
  return ExecSql<RandomDbUserCtx>(h.conn.get(), h.path, users, sql, [](Statement& s, const RandomDbUserCtx& u) {
    return s.Exec(u.UserID, u.Username, u.FullName, u.PwDirty, u.HashType, u.HashMeta, u.UserID, u.LastLogin);
  });
}

core::Status randomDb::DeleteUser(const RandomDbUserCtx& user) {
  static const std::string fromUsers = fmt::format("DELETE FROM {} WHERE userid = ?", kRandomUserTable);
  static const std::string fromKeys = fmt::format("DELETE FROM {} WHERE userid = ?", kRandomKeyTable);
  auto h = handle();
  if (!h.conn) return core::Fail(NotInitialized(h.path));
  auto lock = h.conn->Lock();
  if (auto st = h.conn->Begin(); !st) return core::Fail(core::Wrapf(st.error(), "failed to Begin: {}", st.error()));
  core::Status result;
  for (const std::string& sql : {fromUsers, fromKeys}) {
    // Local to the loop body, so each statement is finished with before EndTransaction commits or
    // rolls back. If the second delete fails, the first is undone too; a userid without rows is no
    // error.
    auto stmt = h.conn->Prepare(sql);
    if (!stmt) {
      result = core::Fail(core::Wrapf(stmt.error(), "failed to prepare statement: '{}' ({})", sql, stmt.error()));
      break;
    }
    if (auto st = stmt->Exec(user.UserID); !st) {
      result = core::Fail(core::Wrapf(st.error(), "failed to exec sql: '{}' ({})", sql, st.error()));
      break;
    }
  }
  return EndTransaction(*h.conn, std::move(result));
}

core::Result<RandomDbUserCtx> randomDb::GetUser(std::string_view userID, std::string_view username) {
  static const std::string byID = fmt::format("SELECT {} FROM {} WHERE userid = ?", kUserColumns, kRandomUserTable);
  static const std::string byName = fmt::format("SELECT {} FROM {} WHERE username = ?", kUserColumns, kRandomUserTable);
  if (userID.empty() && username.empty()) return core::Fail("need to specify userID or username");
  auto h = handle();
  // userID wins when both are given; username is then not compared.
  if (!userID.empty()) return queryOne(h.conn, h.path, byID, core::kUserNotFound, scanUser, userID);
  return queryOne(h.conn, h.path, byName, core::kUserNotFound, scanUser, username);
}

core::Result<std::vector<RandomDbUserCtx>> randomDb::ListUsers() {
  // Without ORDER BY the order of the users is not defined. An empty table gives an empty list,
  // not an error.
  static const std::string sql = fmt::format("SELECT {} FROM {}", kUserColumns, kRandomUserTable);
  auto h = handle();
  return QueryRows<RandomDbUserCtx>(h.conn.get(), h.path, sql, scanUser);
}

core::Result<crypto::Bytes> randomDb::RandomKeyByMaster() {
  // Selects by type alone, not by userid, so the text ends in "WHERE type = 1;" and the first
  // matching row is taken.
  static const std::string sql =
      fmt::format("SELECT value FROM {} WHERE type = {};", kRandomKeyTable, kEncTypeMasterKey);
  static const core::Error kNoRows("no rows in result set");
  auto h = handle();
  auto value =
      queryOne(h.conn, h.path, sql, core::Wrapf(kNoRows, "failed to find key, sql '{}' ({})", sql, kNoRows), scanValue);
  return value;
}

core::Status randomDb::StoreRandomKeyByMaster(crypto::ByteView blob) {
  // The fixed userid 'device' is the primary key, so storing again replaces the earlier blob
  // instead of adding a second row.
  static const std::string sql =
      fmt::format("REPLACE INTO {} (userid, value, type, algo) VALUES ('device', ?, {}, 'AES-GCM')", kRandomKeyTable,
                  kEncTypeMasterKey);
  auto h = handle();
  if (!h.conn) return core::Fail(NotInitialized(h.path));
  auto lock = h.conn->Lock();
  auto stmt = h.conn->Prepare(sql);
  if (!stmt) return core::Fail(stmt.error());
  // The temporary copy lives until Exec has returned, so the bound bytes stay valid for the whole
  // run.
  return stmt->Exec(std::vector<std::uint8_t>(blob.begin(), blob.end()));
}

randomDb& RandomDb() {
  // Constructed on the first call; the language makes that initialisation happen once even with
  // several threads.
  static randomDb db;
  return db;
}

namespace {
OfflineLoginState scanOffline(const Statement& s) {
  // Columns follow the field order of OfflineLoginState. The cast is needed because brace
  // initialisation refuses to narrow 64 bits to int.
  return OfflineLoginState{s.Text(0), s.Int64(1), static_cast<int>(s.Int64(2)), s.Int64(3)};
}
}  // namespace

core::Result<OfflineLoginState> randomDb::GetOfflineLogin(std::string_view userID) {
  const auto h = handle();
  auto row = queryOne(h.conn, h.path, "SELECT userid, last_online, failed, locked_until FROM offline_login WHERE userid=?",
                      core::kUserNotFound, scanOffline, std::string(userID));
  // Only a missing row becomes a zero state. Other errors are passed on, so an unreadable database
  // is not mistaken for a user with no failed attempts.
  if (!row && core::Is(row.error(), core::kUserNotFound)) return OfflineLoginState{std::string(userID)};
  return row;
}

core::Status randomDb::PutOfflineLogin(const OfflineLoginState& state) {
  // Replaces the whole row: a field left at its default is stored as 0, so the caller must fill in
  // the values it wants kept.
  static constexpr std::string_view sql =
      "REPLACE INTO offline_login (userid, last_online, failed, locked_until) VALUES (?,?,?,?)";
  auto h = handle();
  if (!h.conn) return core::Fail(NotInitialized(h.path));
  auto lock = h.conn->Lock();
  auto stmt = h.conn->Prepare(sql);
  if (!stmt) return core::Fail(stmt.error());
  return stmt->Exec(state.UserID, state.LastOnline, static_cast<std::int64_t>(state.Failed), state.LockedUntil);
}

}  // namespace db
