#pragma once
// A temporary data folder and accounts root (holding the proxy account) for the database
// tests, random keys in Protectors, and a raw look into database files.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crypto/protector.hpp"
#include "db/connection.hpp"
#include "db/log.hpp"
#include "fakes/temp_dir.hpp"
#include "logger/logger.hpp"
#include "utils/config.hpp"

namespace db_test {

inline constexpr std::uint32_t kProxyUid = 4242;

// A random key held in a Protector, with its hexadecimal text kept aside for the checks.
struct TestKey {
  std::string hex;
  std::unique_ptr<crypto::Protector> key;
};

inline TestKey MakeKey() {
  std::random_device rd;
  std::vector<std::uint8_t> bytes(32);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
  TestKey k;
  for (auto b : bytes) k.hex += fmt::format("{:02x}", b);
  k.key = crypto::NewProtector();
  EXPECT_TRUE(k.key->Set(bytes));
  return k;
}

// Whether a new database file in "system" mode can be granted to the proxy account through
// its file-encryption certificate. The Windows tests run under Wine, which has no encrypting
// file system and no certificate for the account in the machine's store: there the grant
// fails with "Unable to find cert for 'velkornaccount'".
#ifdef _WIN32
inline constexpr bool kSystemModeGrants = false;
#else
inline constexpr bool kSystemModeGrants = true;
#endif

class DbTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  // The proxy account must be a local account the system can look up. Wine looks up only its
  // well-known accounts and the current user, whose name it takes from WINEUSERNAME: under
  // Wine the fixture gives the current user the proxy account's name.
  DbTest() { proxy_.emplace("WINEUSERNAME", "velkornaccount"); }
  void DropProxyAccount() { proxy_.reset(); }
#else
  DbTest() {
    accounts_.emplace("ORBIX_ACCOUNTS_ROOT", accountsRoot_.path().string());
    fakes::WriteText(
        accountsRoot_ / "etc/passwd",
        fmt::format("root:x:0:0:root:/root:/bin/sh\nvelkornaccount:x:{0}:{0}::/nonexistent:/bin/false\n", kProxyUid));
    fakes::WriteText(accountsRoot_ / "etc/group", fmt::format("root:x:0:\nvelkornaccount:x:{}:\n", kProxyUid));
  }

  // An accounts root without the proxy account.
  void DropProxyAccount() {
    fakes::WriteText(accountsRoot_ / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    fakes::WriteText(accountsRoot_ / "etc/group", "root:x:0:\n");
  }
#endif
  void SetUp() override { utils::ResetConfigCache(); }
  void TearDown() override { utils::ResetConfigCache(); }

  std::string path(const std::string& sub) const { return (d / sub).make_preferred().string(); }

  fakes::DataFolder d;

 private:
  fakes::TempDir accountsRoot_;
  std::optional<fakes::ScopedEnv> accounts_;
  std::optional<fakes::ScopedEnv> proxy_;
};

// The first column of every row of sql, read as text through a separate connection.
inline std::vector<std::string> RawColumn(const std::string& file, const std::string& sql) {
  std::vector<std::string> out;
  auto conn = db::Connection::Open(file, std::nullopt);
  EXPECT_TRUE(conn) << conn.error().Message();
  if (!conn) return out;
  auto stmt = (*conn)->Prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().Message();
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->Next();
    EXPECT_TRUE(row) << row.error().Message();
    if (!row || !*row) break;
    out.push_back(stmt->Text(0));
  }
  return out;
}

inline void RawExec(const std::string& file, const std::string& sql) {
  auto conn = db::Connection::Open(file, std::nullopt);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto st = (*conn)->Exec(sql);
  ASSERT_TRUE(st) << st.error().Message();
}

// Points the component loggers at a temporary file, lib_db at trace level.
class LogCapture {
 public:
  LogCapture() {
    db::Log();
    fakes::WriteText(dir_ / "component.debug", "lib_db=6\n");
    logger::ResetLogPathAndLogLevel((dir_ / "service.log").string(), (dir_ / "component.debug").string());
  }
  ~LogCapture() { logger::ResetForTest(); }
  std::string Text() const { return fakes::ReadText(dir_ / "service.log"); }

 private:
  fakes::TempDir dir_;
};

}  // namespace db_test
