/*
 * Opens the user table of the verifier database and reads, replaces and deletes its rows. Init
 * resolves the path and hands over to InitWithPath, which decides from the configured mode and the
 * path whether the file is keyed, opens it through openVerifier and publishes the connection with
 * record. The row operations take that connection from handle(), so an Init has to succeed before
 * them. Their SQL is built from one column list, and scanUser and Insert depend on its order.
 */
#include "db/verifier_db.hpp"

#include <optional>

#include "crypto/file_protection.hpp"
#include "db/log.hpp"
#include "utils/config.hpp"
#include "utils/data_folder.hpp"
#include "utils/files.hpp"

namespace db {
namespace {

// IF NOT EXISTS lets this run at every open, but it also means that a column added here does not
// reach a file that already has the table. NOCASE on username makes the UNIQUE rule treat 'ann'
// and 'Ann' as one name; SQLite folds only ASCII letters for this.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS user_table ("
    "userid TEXT NOT NULL PRIMARY KEY, "
    "username TEXT COLLATE NOCASE NOT NULL UNIQUE, "
    "display_name TEXT COLLATE NOCASE NOT NULL, "
    "hash_type TEXT, "
    "hash_meta TEXT, "
    "srp_verifier TEXT NOT NULL, "
    "srp_salt TEXT NOT NULL, "
    "user_status TEXT NOT NULL, "
    "uid INTEGER, "
    "gid INTEGER, "
    "totp_key TEXT, "
    "privilege TEXT, "
    "version INTEGER);"
    "CREATE INDEX IF NOT EXISTS user_table_userid_idx ON user_table (userid);";

// The order is a contract: scanUser reads these thirteen columns by position and Insert binds its
// thirteen values in the same order, so a change here has to be made in both.
constexpr std::string_view kColumns =
    "userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, user_status, uid, gid, totp_key, "
    "privilege, version";

// The mode in which the file system protects the data folder instead of the page cipher.
constexpr std::string_view kModeSystem = "system";

// A substring test, so URI forms such as 'file::memory:?cache=shared' count as in memory too.
bool isDbPathInMemory(std::string_view path) { return path.find(":memory:") != std::string_view::npos; }

// A setting that cannot be read gives 'agent', which is not kModeSystem, so InitWithPath falls to
// keying the file.
std::string fileProtectionMode() {
  auto mode = utils::GetConfig("file_protection");
  return mode ? *mode : std::string("agent");
}

core::Status applyProxyPermissions(const std::string& path) {
  const crypto::ExplicitAccess grant = crypto::GrantName(kProxyAccount);
  return crypto::ApplyACL(path, false, true, std::span<const crypto::ExplicitAccess>(&grant, 1));
}

// The data folder and the folders below it are open to their owner only; the proxy account
// is granted search permission on the ones between the data folder and the database file.
void grantProxyPath(const std::string& path) {
  auto d = utils::GetDataFolder();
  if (!d) return;
  const auto root = d->lexically_normal();
  crypto::ExplicitAccess search{std::string(kProxyAccount)};
  search.search = true;
  // Walks upwards from the file's folder and stops after the data folder itself: with root D,
  // D/data/verifier.db gets grants on D/data and then on D. A file in a folder outside the root
  // ends the walk at once with nothing granted.
  for (auto folder = std::filesystem::path(path).lexically_normal().parent_path(); !folder.empty();
       folder = folder.parent_path()) {
    const auto rel = folder.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return;  // outside the data folder
    if (auto st = crypto::ApplyACL(folder, false, false, std::span<const crypto::ExplicitAccess>(&search, 1)); !st) {
      LOG_ERROR(Log(), "failed to grant '{}' search permission on '{}' ({})", kProxyAccount, folder.string(), st.error());
    }
    if (folder == root || folder == folder.parent_path()) return;
  }
}

UserCtx scanUser(const Statement& s) {
  UserCtx u;
  u.UserID = s.Text(0);
  u.Username = s.Text(1);
  u.DisplayName = s.Text(2);
  u.HashType = s.Text(3);
  u.HashMeta = s.Text(4);
  u.SrpVerifier = s.Text(5);
  u.SrpSalt = s.Text(6);
  u.UserStatus = s.Text(7);
  u.UID = s.Int64(8);
  u.GID = s.Int64(9);
  u.TOTPKey = s.Text(10);
  u.Privilege = s.Text(11);
  u.Version = s.Int64(12);
  return u;
}

core::Result<std::shared_ptr<Connection>> openConnection(const std::string& path,
                                                         std::optional<std::string_view> passphrase) {
  auto conn = Connection::Open(path, passphrase);
  if (!conn) return core::Fail(core::Wrapf(conn.error(), "failed to open verifier db '{}' ({})", path, conn.error()));
  return std::shared_ptr<Connection>(std::move(*conn));
}

// Opens the file, creates the table (the first read: a wrong key fails here) and, for a new
// file, grants the proxy account access before opening it again.
core::Result<std::shared_ptr<Connection>> openVerifier(const std::string& path,
                                                       std::optional<std::string_view> passphrase, bool isNew,
                                                       bool systemMode) {
  auto conn = openConnection(path, passphrase);
  if (!conn) return conn;
  if (auto st = (*conn)->Exec(kSchema); !st)
    return core::Fail(
        core::Wrapf(st.error(), "failed to create table {} in '{}' ({})", kVerifierTable, path, st.error()));
  // A file that existed before keeps the access it has; the steps below belong to the open that
  // created it.
  if (!isNew) return conn;

  conn->reset();  // the file's access changes while nothing holds it open
  if (systemMode) {
    if (auto st = crypto::AddCert(path, kProxyAccount); !st)
      return core::Fail(
          core::Wrapf(st.error(), "failed to add cert of '{}' to '{}' ({})", kProxyAccount, path, st.error()));
  }
  if (auto st = applyProxyPermissions(path); !st)
    return core::Fail(
        core::Wrapf(st.error(), "failed to grant '{}' access to '{}' ({})", kProxyAccount, path, st.error()));
  return openConnection(path, passphrase);
}

}  // namespace

core::Result<std::filesystem::path> GetVerifierDbPath() { return utils::GetDataFolder("data/verifier.db"); }

core::Status verifierDb::Init(crypto::Protector& randomKey) {
  auto path = GetVerifierDbPath();
  if (!path) return core::Fail(core::Wrapf(path.error(), "failed to init verifierDb ({})", path.error()));
  return InitWithPath(randomKey, path->string());
}

core::Status verifierDb::InitWithPath(crypto::Protector& randomKey, const std::string& path) {
  const bool systemMode = fileProtectionMode() == kModeSystem;
  const bool inMemory = isDbPathInMemory(path);
  // Has to be asked before openVerifier, because creating the table brings the file into being and
  // it would then never look new.
  const bool isNew = !inMemory && !utils::IsFileExist(path);
  // Only the file-system protection mode leaves the pages unencrypted; any other mode value,
  // unreadable included, keys the file.
  const bool keyed = !inMemory && !systemMode;

  // The key text is a view into the Protector's locked page, wiped on every return.
  struct HexWipe {
    // Stays null until NewHexString has succeeded, so the destructor leaves the Protector alone
    // for an unkeyed database or a failed key.
    crypto::Protector* key = nullptr;
    ~HexWipe() {
      if (key != nullptr) key->DestroyHexString();
    }
  } wipe;
  std::optional<std::string_view> passphrase;
  if (keyed) {
    auto hex = randomKey.NewHexString();
    if (!hex) {
      Close();
      return core::Fail(core::Wrapf(hex.error(), "failed to take the key of verifier db ({})", hex.error()));
    }
    // From here the text lives until this function returns, which covers both opens inside
    // openVerifier; passphrase must not be kept beyond that.
    wipe.key = &randomKey;
    passphrase = *hex;
  }

  auto conn = openVerifier(path, passphrase, isNew, systemMode);
  if (!conn) {
    Close();
    return core::Fail(conn.error());
  }
  record(std::move(*conn), path);
  // Repeated at every successful open of a file, unlike the grant on the file itself, and a
  // failure here does not fail the open.
  if (!inMemory) grantProxyPath(path);
  LOG_DEBUG(Log(), "verifier db opened ({})", keyed ? "keyed" : "not keyed");
  return core::Ok();
}

// Through the UNIQUE username one insert can remove another user's row: with (1, 'ann') stored,
// inserting (2, 'Ann') leaves only user 2.
core::Status verifierDb::Insert(std::span<const UserCtx> users) {
  static const std::string sql =
      fmt::format("REPLACE INTO {} ({}) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", kVerifierTable, kColumns);
  return ExecContextSql<UserCtx>(users, sql, [](Statement& s, const UserCtx& u) {
    return s.Exec(u.UserID, u.Username, u.DisplayName, u.HashType, u.HashMeta, u.SrpVerifier, u.SrpSalt, u.UserStatus,
                  u.UID, u.GID, u.TOTPKey, u.Privilege, u.Version);
  });
}

core::Status verifierDb::Delete(std::span<const UserCtx> users) {
  static const std::string sql = fmt::format("DELETE FROM {} WHERE userid = ?", kVerifierTable);
  return ExecContextSql<UserCtx>(users, sql, [](Statement& s, const UserCtx& u) { return s.Exec(u.UserID); });
}

// This statement does not go through ExecContextSql, so it checks for a missing connection and
// takes the connection's lock itself.
core::Status verifierDb::DeleteAll() {
  static const std::string sql = fmt::format("DELETE FROM {}", kVerifierTable);
  auto h = handle();
  if (!h.conn) return core::Fail(NotInitialized(h.path));
  auto lock = h.conn->Lock();
  if (auto st = h.conn->Exec(sql); !st)
    return core::Fail(core::Wrapf(st.error(), "failed to exec sql: '{}' ({})", sql, st.error()));
  return core::Ok();
}

core::Result<std::vector<UserCtx>> verifierDb::Get(std::string_view userID) {
  static const std::string all = fmt::format("SELECT {} FROM {}", kColumns, kVerifierTable);
  static const std::string byID = fmt::format("SELECT {} FROM {} WHERE userid = ?", kColumns, kVerifierTable);
  auto h = handle();
  if (userID.empty()) return QueryRows<UserCtx>(h.conn.get(), h.path, all, scanUser);
  return QueryRows<UserCtx>(h.conn.get(), h.path, byID, scanUser, userID);
}

core::Result<UserCtx> verifierDb::GetByUserID(std::string_view userID) {
  // An empty ID would select every row; a table of one user must not answer for it.
  if (userID.empty()) return core::Fail(core::kUserNotFound);
  auto rows = Get(userID);
  if (!rows) return core::Fail(rows.error());
  // userid is the primary key, so the result is either no row or the one row.
  if (rows->size() != 1) return core::Fail(core::kUserNotFound);
  return std::move(rows->front());
}

core::Result<std::vector<UserCtx>> verifierDb::ListUsers() { return Get(""); }

verifierDb& VerifierDb() {
  static verifierDb db;
  return db;
}

}  // namespace db
