#pragma once
// The verifier database, "data/verifier.db": one row per directory user (user_table).
// Keyed with the random key unless the file protection mode is "system". Opened on the
// cloud session thread while other threads may already use it: the handle is published
// under a lock, and every operation runs on its one reserved connection, one at a time.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "crypto/protector.hpp"
#include "db/base_db.hpp"
#include "db/exec_sql.hpp"
#include "db/user_ctx.hpp"

namespace db {

inline constexpr std::string_view kVerifierTable = "user_table";
// The local account that is granted access to a new verifier database file.
inline constexpr std::string_view kProxyAccount = "velkornaccount";

// D/data/verifier.db.
core::Result<std::filesystem::path> GetVerifierDbPath();

class verifierDb : public baseDb {
 public:
  // Opens D/data/verifier.db. A path that cannot be resolved gives
  // "failed to init verifierDb (<cause>)".
  core::Status Init(crypto::Protector& randomKey);
  // Opens path: keyed with the random key's lowercase hexadecimal text as passphrase when
  // the configuration "file_protection" is not "system" and the path is not in memory;
  // creates the table and its index; a new file is granted to the proxy account. On failure
  // the database is left unopened (also when it was open before).
  core::Status InitWithPath(crypto::Protector& randomKey, const std::string& path);

  // REPLACE INTO user_table, one transaction. A row with the same userid, or with a
  // username equal without regard to case, is replaced.
  core::Status Insert(std::span<const UserCtx> users);
  // Deletes the rows of the users' UserID, one transaction.
  core::Status Delete(std::span<const UserCtx> users);
  core::Status DeleteAll();
  // Every row for an empty ID, otherwise the rows of that userid.
  core::Result<std::vector<UserCtx>> Get(std::string_view userID);
  // The one row of userID; core::kUserNotFound when there is none (or the ID is empty).
  core::Result<UserCtx> GetByUserID(std::string_view userID);
  core::Result<std::vector<UserCtx>> ListUsers();

  // ExecSql on the reserved connection.
  template <typename Entry>
  core::Status ExecContextSql(std::span<const Entry> entries, std::string_view sql, const fillStmtFn<Entry>& fill) {
    auto h = handle();
    return ExecSql<Entry>(h.conn.get(), h.path, entries, sql, fill);
  }
};

// The process-wide verifier database, created unopened on first use.
verifierDb& VerifierDb();

}  // namespace db
