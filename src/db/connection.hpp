#pragma once
// One SQLite connection opened with the agent's settings, and its prepared statements.
// SQLite's own serialized mode keeps single calls safe; a transaction spans several calls,
// so every operation holds the connection's lock (Lock) for its whole run. A statement is
// compiled once per connection: a finished one goes back to the connection for the next use.
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

class Connection;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  const std::string& Sql() const { return sql_; }

  // Binds values to the parameters 1..n: text, integers (bool as 0 or 1), bytes as a blob.
  core::Status BindText(int index, std::string_view value);
  core::Status BindInt64(int index, std::int64_t value);
  core::Status BindBlob(int index, std::span<const std::uint8_t> value);

  // Clears the last run and its bindings, binds args to 1..n and runs the statement to its
  // end (a statement that writes).
  template <typename... Args>
  core::Status Exec(const Args&... args) {
    if (auto st = Query(args...); !st) return st;
    return runToEnd();
  }

  // Clears the last run and its bindings, then binds args (a query, read with Next).
  template <typename... Args>
  core::Status Query(const Args&... args) {
    reset();
    [[maybe_unused]] int index = 0;
    core::Status st;
    [[maybe_unused]] auto one = [&](const auto& v) {
      if (st) st = bindOne(++index, v);
    };
    (one(args), ...);
    return st;
  }

  // Steps to the next row: true with a row, false at the end.
  core::Result<bool> Next();
  // Columns of the current row, from 0. NULL reads as empty text, 0 or no bytes.
  std::string Text(int col) const;
  std::int64_t Int64(int col) const;
  std::vector<std::uint8_t> Blob(int col) const;

 private:
  friend class Connection;
  Statement(Connection* owner, sqlite3* conn, sqlite3_stmt* stmt, std::string sql)
      : owner_(owner), conn_(conn), stmt_(stmt), sql_(std::move(sql)) {}
  void reset();
  core::Status runToEnd();

  template <typename T>
  core::Status bindOne(int index, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return BindInt64(index, v ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      return BindInt64(index, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return BindText(index, std::string_view(v));
    } else {
      static_assert(std::is_convertible_v<const T&, std::span<const std::uint8_t>>, "no SQL form for this type");
      return BindBlob(index, std::span<const std::uint8_t>(v));
    }
  }

  Connection* owner_;  // takes the statement back when it is done with
  sqlite3* conn_;
  sqlite3_stmt* stmt_;
  std::string sql_;
};

// Write transactions committed on any connection of this process (an autocommit write
// counts as one). Read-only and empty transactions are not counted. Benchmarks and tests use
// it to see that an unchanged record is not written again.
std::uint64_t WriteTransactions();

class Connection {
 public:
  // Opens path read-write, creating the file if missing, in serialized threading mode, with
  // a 5000 ms wait on a locked database. With a passphrase the connection is keyed before
  // anything else. Then the locking mode and the synchronous mode are set to NORMAL.
  // Paths starting with "file:" are SQLite URIs (so in-memory databases can be shared).
  static core::Result<std::unique_ptr<Connection>> Open(const std::string& path,
                                                        std::optional<std::string_view> passphrase);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Exclusive use of the connection for one operation.
  [[nodiscard]] std::unique_lock<std::mutex> Lock() { return std::unique_lock(m_); }

  // Runs one or more statements that return nothing the caller needs.
  core::Status Exec(std::string_view sql);
  // The compiled form of sql: one kept from an earlier use when there is one, else a new one.
  core::Result<Statement> Prepare(std::string_view sql);
  // A plain (deferred) BEGIN, COMMIT and ROLLBACK.
  core::Status Begin();
  core::Status Commit();
  core::Status Rollback();
  // True while a transaction is open.
  bool InTransaction() const;
  // The cipher library's version, "" without page encryption.
  std::string CipherVersion() const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* conn) : conn_(conn) {}
  // Keeps a statement that was reset for its next use (one per text; a second is dropped).
  void giveBack(std::string sql, sqlite3_stmt* stmt);

  std::mutex m_;
  sqlite3* conn_;
  std::mutex keptMu_;  // Lock is held by every user, but a Statement may end after it
  std::unordered_map<std::string, sqlite3_stmt*> kept_;
};

}  // namespace db
