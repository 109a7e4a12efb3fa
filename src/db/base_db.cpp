/*
 * Keeps a shared connection and its path under one mutex, and ends transactions for the databases
 * built on it. An operation copies both through handle(), so closing or replacing the connection
 * does not cut off work in progress.
 */
#include "db/base_db.hpp"

#include "db/exec_sql.hpp"
#include "db/log.hpp"

namespace db {

logger::CLogger& Log() {
  static logger::CLogger& log = logger::New("lib_db");
  return log;
}

core::Error NotInitialized(std::string_view path) { return core::Errorf("DB '{}' hasn't been initialized", path); }

core::Status EndTransaction(Connection& conn, core::Status result) {
  if (!result) {
    // A failed rollback is only logged, so the caller still gets the error that caused it.
    if (auto st = conn.Rollback(); !st) LOG_ERROR(Log(), "failed to end transaction ({})", st.error());
    return result;
  }
  if (auto st = conn.Commit(); !st) {
    LOG_ERROR(Log(), "failed to end transaction ({})", st.error());
    // A commit that cannot finish leaves the transaction open; the batch is dropped.
    if (conn.InTransaction()) {
      // Left open, the transaction would make the next BEGIN on this connection fail.
      if (auto rb = conn.Rollback(); !rb) LOG_ERROR(Log(), "failed to end transaction ({})", rb.error());
    }
    return core::Fail(core::Wrapf(st.error(), "failed to end transaction ({})", st.error()));
  }
  return result;
}

std::string baseDb::Path() const {
  std::lock_guard lock(m_);
  return path_;
}

bool baseDb::IsOpen() const {
  std::lock_guard lock(m_);
  return db_ != nullptr;
}

void baseDb::Close() {
  // Declared before the lock so it is destroyed after the unlock: closing the connection then does
  // not hold up other threads.
  std::shared_ptr<Connection> old;
  std::lock_guard lock(m_);
  old.swap(db_);
}

void baseDb::ResetForTest() {
  std::shared_ptr<Connection> old;
  std::lock_guard lock(m_);
  old.swap(db_);
  path_.clear();
}

baseDb::Handle baseDb::handle() const {
  std::lock_guard lock(m_);
  return Handle{db_, path_};
}

void baseDb::record(std::shared_ptr<Connection> conn, std::string path) {
  std::shared_ptr<Connection> old;
  std::lock_guard lock(m_);
  old.swap(db_);
  db_ = std::move(conn);
  path_ = std::move(path);
}

}  // namespace db
