#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "crypto/keys.hpp"
#include "db/databases.hpp"
#include "fakes/temp_dir.hpp"
#include "logger/logger.hpp"
#include "service/startup_checks.hpp"
#include "signature/base64.hpp"
#include "utils/config.hpp"

namespace {

crypto::Bytes RandomBytes(size_t n) {
  crypto::Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

class StartupChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The account that a new verifier database is granted to.
    fakes::WriteText(accounts / "etc/passwd",
                     "root:x:0:0:root:/root:/bin/sh\nvelkornaccount:x:64010:64010::/nonexistent:/bin/false\n");
    fakes::WriteText(accounts / "etc/group", "root:x:0:\nvelkornaccount:x:64010:\n");
    utils::ResetConfigCache();
    db::ResetDatabasesForTest();
    crypto::ResetMasterKeyForTest();
    // Where the firmware has no UUID, this machine id stands in.
    sources.machineGuid = [] { return core::Result<std::string>("0123abcd-0000-1111-2222-333344445555"); };
    sources.customPrefix = [] { return std::string(); };
  }
  void TearDown() override {
    db::ResetDatabasesForTest();
    crypto::ResetMasterKeyForTest();
    utils::ResetConfigCache();
    logger::ResetForTest();
  }

  // The key chain an installation leaves: k2, a master key delivered under it, and the random
  // key stored under the master key.
  void InstallKeys() {
    auto k2 = RandomBytes(32);
    d.Write("k2", std::string(k2.begin(), k2.end()));
    auto master = RandomBytes(32);
    auto delivered = crypto::Encrypt(master, k2);
    ASSERT_TRUE(delivered);
    std::string b64 = signature::Base64Encode(std::string_view(reinterpret_cast<const char*>(delivered->data()), delivered->size()));
    ASSERT_TRUE(crypto::DecryptMasterKey(b64));
    auto sealed = crypto::Encrypt(RandomBytes(32), master);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(db::RandomDb().Init());
    ASSERT_TRUE(db::RandomDb().StoreRandomKeyByMaster(*sealed));
  }

  fakes::DataFolder d;
  fakes::TempDir accounts;
  fakes::ScopedEnv accountsEnv{"ORBIX_ACCOUNTS_ROOT", accounts.path().string()};
  device_uuid::Sources sources;
};

TEST_F(StartupChecksTest, SignatureIsComparedAndAlwaysStored) {
  auto first = service::checkDeviceSignature(sources);
  ASSERT_FALSE(first);  // nothing stored by an installation

  auto fresh = device_uuid::CollectDeviceSignature(sources);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(device_uuid::SaveToFile(d / "device_signature", *fresh));
  auto same = service::checkDeviceSignature(sources);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(service::CurrentSignature().BiosUuid, fresh->BiosUuid);

  device_uuid::DeviceSignature other = *fresh;
  other.BiosUuid = "ffffffff-0000-1111-2222-333344445555";
  ASSERT_TRUE(device_uuid::SaveToFile(d / "device_signature", other));
  auto changed = service::checkDeviceSignature(sources);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(device_uuid::LoadFromFile(d / "device_signature").value(), *fresh);
}

TEST_F(StartupChecksTest, VerifierDbOpensWithTheRandomKeyAndRecordsVersionTwo) {
  InstallKeys();
  ASSERT_TRUE(service::initializeVerifierDb());
  EXPECT_EQ(d.Read("verifierdb_version"), "2");
  db::UserCtx u;
  u.UserID = "u-1";
  u.Username = "alice";
  ASSERT_TRUE(db::VerifierDb().Insert(std::span<const db::UserCtx>(&u, 1)));
  EXPECT_NE(d.Read("data/verifier.db").rfind("SQLite format 3", 0), 0u);
}

TEST_F(StartupChecksTest, WronglyKeyedVerifierDbIsRecreatedEmpty) {
  InstallKeys();
  ASSERT_TRUE(service::initializeVerifierDb());
  db::UserCtx u;
  u.UserID = "u-1";
  u.Username = "alice";
  ASSERT_TRUE(db::VerifierDb().Insert(std::span<const db::UserCtx>(&u, 1)));
  db::ResetDatabasesForTest();
  crypto::ResetMasterKeyForTest();

  InstallKeys();  // another master key and random key: the old file no longer opens
  ASSERT_TRUE(service::initializeVerifierDb());
  auto users = db::VerifierDb().ListUsers();
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->empty());
}

TEST_F(StartupChecksTest, MissingRandomKeyFailsWithoutRecovery) {
  ASSERT_TRUE(db::RandomDb().Init());
  EXPECT_FALSE(service::initializeVerifierDb());
  EXPECT_FALSE(std::filesystem::exists(d / "data" / "verifier.db"));
}

}  // namespace
