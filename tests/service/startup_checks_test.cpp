#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "crypto/keys.hpp"
#include "db/databases.hpp"
#include "fakes/temp_dir.hpp"
#include "logger/logger.hpp"
#include "quit_manager/quit_manager.hpp"
#include "service/startup_checks.hpp"
#include "signature/base64.hpp"
#include "updater/updater.hpp"
#include "utils/config.hpp"
#include "utils/device_status.hpp"
#include "utils/files.hpp"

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
#ifdef _WIN32
    // Wine has no encrypting file system and no certificate for the agent's account, so the
    // file system's protection cannot grant the verifier file: the page cipher stands in.
    d.Write("file_protection", "agent");
#endif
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
#ifdef _WIN32
  // Wine finds only its well-known accounts and the current user, named from WINEUSERNAME.
  fakes::ScopedEnv proxyAccount{"WINEUSERNAME", "velkornaccount"};
#endif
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


// Every state file the agent rewrites: a failure after the new content is on disk but before it
// replaces the file leaves the old content and no stray file; without the failure the file
// holds the new content, owner-only.
TEST_F(StartupChecksTest, EveryStateFileIsReplacedWholeOrNotAtAll) {
  InstallKeys();
  const auto k2 = d.Read("k2");
  struct Writer {
    const char* file;
    std::function<core::Status()> write;
  } writers[] = {
      {"tenant", [] { return utils::SetConfig("tenant", "tenant-2"); }},
      {"agent_version", [] { return utils::SetConfig("agent_version", "1.0.0-00203"); }},
      {"device_status", [] { return utils::SetDeviceStatus("approved"); }},
      {"device_signature",
       [this] { return device_uuid::SaveToFile(d / "device_signature", {"bios-2", std::vector<std::string>{"D2"}, {}}); }},
      {"config_version", [] { return updater::ConfigUpdater().SetVersion(4); }},
      {"private.key", [] { return crypto::SetPrivateKey("-----BEGIN PRIVATE KEY-----\nnew\n"); }},
      {"quit_manager", [] { return quit_manager::Track(); }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.file);
    // The record of tracked accounts is written only while there is none.
    const bool fresh = std::string_view(w.file) == "quit_manager";
    const std::string old = "old content of " + std::string(w.file);
    if (!fresh) d.Write(w.file, old);
    utils::ResetConfigCache();

    std::vector<std::filesystem::path> faulted;
    utils::SetReplaceFaultForTest([&](const std::filesystem::path& target) {
      faulted.push_back(target);
      return core::Status(core::Fail("disk removed"));
    });
    auto st = w.write();
    utils::SetReplaceFaultForTest(nullptr);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("disk removed"), std::string::npos) << st.error().Message();
    EXPECT_EQ(faulted, std::vector<std::filesystem::path>{d / w.file});
    EXPECT_EQ(fresh ? !std::filesystem::exists(d / w.file) : d.Read(w.file) == old, true);
    for (const auto& e : std::filesystem::directory_iterator(d.path())) {
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }

    ASSERT_TRUE(w.write());
    EXPECT_NE(d.Read(w.file), old);
    EXPECT_FALSE(d.Read(w.file).empty());
    EXPECT_TRUE(fakes::OwnerOnlyMode(d / w.file));
  }
  EXPECT_EQ(d.Read("k2"), k2);
  auto key = crypto::GetPrivateKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "-----BEGIN PRIVATE KEY-----\nnew\n");
}

}  // namespace
