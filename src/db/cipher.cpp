#include "db/cipher.hpp"

// SQLCipher 3.x declares its key calls only for builds that say they use the codec. Plain
// SQLite's sqlite3.h has no sqlite3_key at all, so this file compiles only against the
// cipher library's header.
#define SQLITE_HAS_CODEC 1
#include <sqlite3.h>

namespace db::cipher {

core::Status Key(sqlite3* conn, std::string_view passphrase) {
  // The text goes to the library as a passphrase (not as a raw key): it derives the page
  // key from it with its default key derivation.
  int rc = sqlite3_key(conn, passphrase.data(), static_cast<int>(passphrase.size()));
  if (rc != SQLITE_OK) return core::Fail(core::Errorf("failed to key database ({})", sqlite3_errstr(rc)));
  return core::Ok();
}

std::string Version(sqlite3* conn) {
  sqlite3_stmt* stmt = nullptr;
  std::string version;
  if (sqlite3_prepare_v2(conn, "PRAGMA cipher_version;", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    if (const unsigned char* text = sqlite3_column_text(stmt, 0)) version = reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(stmt);
  return version;
}

}  // namespace db::cipher
