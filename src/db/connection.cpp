#include "db/connection.hpp"

#include <sqlite3.h>

#include <atomic>

#include "db/cipher.hpp"

namespace db {
namespace {

constexpr int kBusyTimeoutMs = 5000;

core::Error lastError(sqlite3* conn) { return core::Error(sqlite3_errmsg(conn)); }

std::atomic<std::uint64_t> writeCommits{0};

// SQLite calls this only when a transaction that wrote is about to commit.
int countCommit(void*) {
  writeCommits.fetch_add(1, std::memory_order_relaxed);
  return 0;  // go on with the commit
}

}  // namespace

std::uint64_t WriteTransactions() { return writeCommits.load(std::memory_order_relaxed); }

Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_), conn_(other.conn_), stmt_(other.stmt_), sql_(std::move(other.sql_)) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // The reset ends the statement's read of the database before anyone else may use it.
  reset();
  owner_->giveBack(std::move(sql_), stmt_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

core::Status Statement::BindText(int index, std::string_view value) {
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return core::Fail(lastError(conn_));
  return core::Ok();
}

core::Status Statement::BindInt64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return core::Fail(lastError(conn_));
  return core::Ok();
}

core::Status Statement::BindBlob(int index, std::span<const std::uint8_t> value) {
  // A null pointer would bind NULL; an empty blob stays a blob.
  int rc = value.empty()
               ? sqlite3_bind_zeroblob(stmt_, index, 0)
               : sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return core::Fail(lastError(conn_));
  return core::Ok();
}

core::Result<bool> Statement::Next() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return core::Fail(lastError(conn_));
  }
}

core::Status Statement::runToEnd() {
  for (;;) {
    auto row = Next();
    if (!row) return core::Fail(row.error());
    if (!*row) return core::Ok();
  }
}

std::string Statement::Text(int col) const {
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::int64_t Statement::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::vector<std::uint8_t> Statement::Blob(int col) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(stmt_, col));
}

core::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path,
                                                           std::optional<std::string_view> passphrase) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // The handle is closed on every failure from here on.
  std::unique_ptr<Connection> conn(new Connection(raw));
  if (rc != SQLITE_OK) return core::Fail(raw != nullptr ? lastError(raw) : core::Error(sqlite3_errstr(rc)));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  sqlite3_commit_hook(raw, countCommit, nullptr);
  if (passphrase) {
    if (auto st = cipher::Key(raw, *passphrase); !st) return core::Fail(st.error());
  }
  // The rollback journal stays (no write-ahead log): the verifier file is opened by the sign-in
  // client's account too, which is granted that one file, and a log would add -wal and -shm
  // files it could not open. A sign-in whose directory answer changes nothing writes nothing,
  // so it creates no journal and waits for no disk; a change is committed durably as before.
  if (auto st = conn->Exec("PRAGMA locking_mode = NORMAL; PRAGMA synchronous = NORMAL;"); !st)
    return core::Fail(st.error());
  return conn;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
  if (conn_ != nullptr) sqlite3_close_v2(conn_);
}

void Connection::giveBack(std::string sql, sqlite3_stmt* stmt) {
  std::lock_guard g(keptMu_);
  if (auto [it, added] = kept_.try_emplace(std::move(sql), stmt); !added) sqlite3_finalize(stmt);
}

core::Status Connection::Exec(std::string_view sql) {
  char* msg = nullptr;
  const std::string text(sql);
  if (sqlite3_exec(conn_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    core::Error err(msg != nullptr ? msg : sqlite3_errmsg(conn_));
    sqlite3_free(msg);
    return core::Fail(err);
  }
  return core::Ok();
}

core::Result<Statement> Connection::Prepare(std::string_view sql) {
  {
    std::lock_guard g(keptMu_);
    if (auto it = kept_.find(std::string(sql)); it != kept_.end()) {
      auto node = kept_.extract(it);
      return Statement(this, conn_, node.mapped(), std::move(node.key()));
    }
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return core::Fail(lastError(conn_));
  }
  if (stmt == nullptr) return core::Fail("empty statement");
  return Statement(this, conn_, stmt, std::string(sql));
}

core::Status Connection::Begin() { return Exec("BEGIN"); }
core::Status Connection::Commit() { return Exec("COMMIT"); }
core::Status Connection::Rollback() { return Exec("ROLLBACK"); }

bool Connection::InTransaction() const { return sqlite3_get_autocommit(conn_) == 0; }

std::string Connection::CipherVersion() const { return cipher::Version(conn_); }

}  // namespace db
