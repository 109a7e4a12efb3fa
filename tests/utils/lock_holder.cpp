// Test helper: another process holding a lock, to see what the agent does meanwhile.
//   lock_holder <lock file> <ready file> <release file>
//     takes the machine-wide lock file;
//   lock_holder --sqlite <database> <ready file> <release file>
//     holds an exclusive transaction on the SQLite database, so nobody else reads or writes it.
// It creates the ready file when it holds the lock and lets go once the release file exists (or
// after 30 s, so a failed test never leaves it behind).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "platform/file.hpp"

namespace {

void waitForRelease(const char* ready, const char* release) {
  std::ofstream(ready) << "locked";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(release) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int holdDatabase(const char* path, const char* ready, const char* release) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open %s: %s\n", path, sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  sqlite3_busy_timeout(db, 30000);
  int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    waitForRelease(ready, release);
    rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) std::fprintf(stderr, "%s: %s\n", path, sqlite3_errmsg(db));
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--sqlite") return holdDatabase(argv[2], argv[3], argv[4]);
  if (argc != 4) return 2;
  auto lock = platform::FileLock::Acquire(argv[1], std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!lock) return 1;
  waitForRelease(argv[2], argv[3]);
  return lock->Release() ? 0 : 1;
}
