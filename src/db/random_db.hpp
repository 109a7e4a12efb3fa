#pragma once
// The random-key database, "random.db" (unencrypted): the users' password-hash metadata and
// last login (table user), and stored keys (table random, written outside the agent), among
// them the random key encrypted under the device master key.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "crypto/keys.hpp"
#include "db/base_db.hpp"
#include "db/records.hpp"

namespace db {

inline constexpr std::string_view kRandomUserTable = "user";
inline constexpr std::string_view kRandomKeyTable = "random";

// D/random.db.
core::Result<std::filesystem::path> GetRandomDbPath();

// A user's sign-ins from the local records: the last sign-in the directory confirmed, and the
// run of wrong passwords against the local records (times in seconds since 1970).
struct OfflineLoginState {
  std::string UserID;
  std::int64_t LastOnline = 0;
  int Failed = 0;
  std::int64_t LockedUntil = 0;
};

class randomDb : public baseDb {
 public:
  // Opens D/random.db; a path that cannot be resolved gives "failed to init randomeDb (<cause>)".
  core::Status Init();
  // Succeeds at once when already open. Otherwise opens path, creates the schema and makes
  // the file owner read-write (a failure of that is only logged).
  core::Status InitWithPath(const std::string& path);

  // REPLACE INTO user, one transaction; a user already present keeps its stored last login.
  core::Status InsertUser(std::span<const RandomDbUserCtx> users);
  // Deletes the user's rows from user and random, one transaction.
  core::Status DeleteUser(const RandomDbUserCtx& user);
  // By userID, or by username (without regard to case) when userID is empty.
  // Errors: "need to specify userID or username", core::kUserNotFound.
  core::Result<RandomDbUserCtx> GetUser(std::string_view userID, std::string_view username);
  core::Result<std::vector<RandomDbUserCtx>> ListUsers();
  // The stored blob of the random key under the device master key (type 1).
  core::Result<crypto::Bytes> RandomKeyByMaster();
  // Stores that blob; the agent never writes it, the installation (enrolment tool) does.
  core::Status StoreRandomKeyByMaster(crypto::ByteView blob);
  // The user's offline sign-in state; a user without one gets zeros.
  core::Result<OfflineLoginState> GetOfflineLogin(std::string_view userID);
  core::Status PutOfflineLogin(const OfflineLoginState& state);

 private:
  std::mutex initMu_;  // one opening at a time
};

// The process-wide random-key database, created unopened on first use.
randomDb& RandomDb();

}  // namespace db
