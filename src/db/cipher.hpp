#pragma once
// The page cipher of the verifier database. Every detail that depends on the cipher
// library's version (how a key is given, which cipher settings apply) stays in this file
// pair, so moving to another SQLCipher release touches nothing else.
#include <string>
#include <string_view>

#include "core/error.hpp"

struct sqlite3;

namespace db::cipher {

// Keys a freshly opened connection with a text passphrase. Must run before any other
// statement. The library's default cipher settings apply; no other cipher statement is
// issued. A wrong passphrase shows only at the first read of the file, as
// "file is encrypted or is not a database".
core::Status Key(sqlite3* conn, std::string_view passphrase);

// The cipher library's version as the connection reports it; "" when the linked SQLite has
// no page encryption.
std::string Version(sqlite3* conn);

}  // namespace db::cipher
