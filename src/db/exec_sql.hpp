#pragma once
// Batch writes (one prepared statement run once per entry inside one transaction) and
// row reads.
#include <fmt/format.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/connection.hpp"

namespace db {

// Binds one entry's values and runs the statement.
template <typename Entry>
using fillStmtFn = std::function<core::Status(Statement&, const Entry&)>;

// "DB '<path>' hasn't been initialized".
core::Error NotInitialized(std::string_view path);

// Commits (ok) or rolls back (failed) the open transaction and gives the batch's result. A
// commit that fails is rolled back and reported: the batch was not stored.
core::Status EndTransaction(Connection& conn, core::Status result);

// Runs sql once per entry, in order, through fill, inside one transaction on conn (nullptr:
// the database was never opened). An empty list begins and commits an empty transaction.
// The first failing entry stops the batch and rolls it back.
template <typename Entry>
core::Status ExecSql(Connection* conn, std::string_view path, std::span<const Entry> entries, std::string_view sql,
                     const fillStmtFn<Entry>& fill) {
  if (conn == nullptr) return core::Fail(NotInitialized(path));
  auto lock = conn->Lock();
  std::optional<Statement> stmt;
  if (auto prepared = conn->Prepare(sql); prepared) {
    stmt.emplace(std::move(*prepared));
  } else {
    return core::Fail(core::Wrapf(prepared.error(), "failed to prepare statement: '{}' ({})", sql, prepared.error()));
  }
  if (auto st = conn->Begin(); !st) return core::Fail(core::Wrapf(st.error(), "failed to Begin: {}", st.error()));
  core::Status result;
  for (const Entry& entry : entries) {
    if (auto st = fill(*stmt, entry); !st) {
      result = core::Fail(
          core::Wrapf(st.error(), "fill statement failed, sql: '{}', entry: {} ({})", sql, entry, st.error()));
      break;
    }
  }
  stmt.reset();  // finalised before the transaction ends
  return EndTransaction(*conn, std::move(result));
}

// Runs the query sql with args bound to its parameters and scans every row into a record.
// Errors: "failed to query, sql: '<sql>' (<cause>)", "row error, sql: '<sql>' (<cause>)".
template <typename Row, typename... Args>
core::Result<std::vector<Row>> QueryRows(Connection* conn, std::string_view path, std::string_view sql,
                                         const std::function<Row(const Statement&)>& scan, const Args&... args) {
  if (conn == nullptr) return core::Fail(NotInitialized(path));
  auto lock = conn->Lock();
  auto stmt = conn->Prepare(sql);
  if (!stmt) return core::Fail(core::Wrapf(stmt.error(), "failed to query, sql: '{}' ({})", sql, stmt.error()));
  if (auto st = stmt->Query(args...); !st)
    return core::Fail(core::Wrapf(st.error(), "failed to query, sql: '{}' ({})", sql, st.error()));
  std::vector<Row> rows;
  for (;;) {
    auto next = stmt->Next();
    if (!next) return core::Fail(core::Wrapf(next.error(), "row error, sql: '{}' ({})", sql, next.error()));
    if (!*next) return rows;
    rows.push_back(scan(*stmt));
  }
}

}  // namespace db
