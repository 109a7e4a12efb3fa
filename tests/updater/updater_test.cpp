/*
 * Runs the data-folder migrations against a temporary folder and checks which files they change
 * and which version they record. An updater holds steps between neighbouring versions, and Update
 * follows them from the recorded version to the target, 4 for the configuration and 2 for the
 * verifier database. The version file changes only when the whole path succeeds, so steps must
 * tolerate being run again after a failure.
 */
#include <gtest/gtest.h>

#include "crypto/keys.hpp"
#include "fakes/temp_dir.hpp"
#include "updater/updater.hpp"
#include "utils/config.hpp"

namespace {

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before and after each test, so that values cached from one test's folder cannot
    // reach the next.
    utils::ResetConfigCache();
    d.Write("key2", std::string("0123456789abcdef"));  // a 16-byte device key
    d.Write("private.key", "-----PLAIN KEY-----");
  }
  void TearDown() override { utils::ResetConfigCache(); }
  fakes::DataFolder d;
};

TEST_F(UpdaterTest, UpToDateRunsNothing) {
  d.Write("config_version", "4");
  updater::ConfigUpdater u;
  ASSERT_TRUE(updater::Update(u));
  // The migration moves key2 to k2, so its survival shows that no step touched it.
  EXPECT_TRUE(std::filesystem::exists(d / "key2"));
}

TEST_F(UpdaterTest, FromOneRunsEveryStepAndRecordsTheTarget) {
  d.Write("config_version", "1");
  updater::ConfigUpdater u;
  ASSERT_TRUE(updater::Update(u));
  EXPECT_EQ(d.Read("config_version"), "4");
  EXPECT_FALSE(std::filesystem::exists(d / "key2"));
  EXPECT_EQ(d.Read("k2"), "0123456789abcdef");
  // The file no longer holds the plain text, yet reading the key through the crypto layer still
  // returns it.
  EXPECT_NE(d.Read("private.key"), "-----PLAIN KEY-----");
  EXPECT_EQ(crypto::GetPrivateKey().value(), "-----PLAIN KEY-----");
  EXPECT_EQ(d.Read("file_protection"), "agent");
}

TEST_F(UpdaterTest, StepsRunInOrder) {
  d.Write("config_version", "1");
  updater::ConfigUpdater u;
  std::vector<std::string> ran;
  // SetStep replaces the built-in step for that pair of versions, so this test records the order
  // without touching the key files.
  u.SetStep(1, 2, [&] { ran.push_back("1_2"); return core::Ok(); });
  u.SetStep(2, 3, [&] { ran.push_back("2_3"); return core::Ok(); });
  u.SetStep(3, 4, [&] { ran.push_back("3_4"); return core::Ok(); });
  ASSERT_TRUE(updater::Update(u));
  EXPECT_EQ(ran, (std::vector<std::string>{"1_2", "2_3", "3_4"}));
}

TEST_F(UpdaterTest, VersionsOutsideTheGraphHaveNoPath) {
  // One version below the first known one and one above the target; neither may alter the version
  // file.
  for (const char* v : {"0", "5"}) {
    d.Write("config_version", v);
    updater::ConfigUpdater u;
    auto st = updater::Update(u);
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), updater::kFindNoPath));
    EXPECT_EQ(d.Read("config_version"), v);
  }
  // The trailing newline is not trimmed, so the text is rejected.
  d.Write("config_version", "4\n");
  updater::ConfigUpdater u;
  EXPECT_FALSE(updater::Update(u));  // not a decimal number
}

TEST_F(UpdaterTest, FailedStepKeepsTheOldVersionAndARetrySucceeds) {
  d.Write("config_version", "2");
  {
    updater::ConfigUpdater u;
    // Only the last step is replaced; 2→3 does its real work before this failure.
    u.SetStep(3, 4, [] { return core::Fail("disk full"); });
    auto st = updater::Update(u);
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), updater::kEdgeFailed));
    // Not 3, even though 2→3 succeeded: intermediate versions are not recorded.
    EXPECT_EQ(d.Read("config_version"), "2");
  }
  // The next start runs 2→3 again although the key file was already renamed and the
  // private key already re-encrypted.
  updater::ConfigUpdater u;
  ASSERT_TRUE(updater::Update(u));
  EXPECT_EQ(d.Read("config_version"), "4");
  EXPECT_EQ(crypto::GetPrivateKey().value(), "-----PLAIN KEY-----");
}

TEST_F(UpdaterTest, VerifierDbWithoutVersionFileIsCurrent) {
  updater::VerifierdbUpdater u;
  ASSERT_TRUE(updater::Update(u));
  // A missing version file counts as up to date, and the update does not create one.
  EXPECT_FALSE(std::filesystem::exists(d / "verifierdb_version"));
  d.Write("verifierdb_version", "1");
  ASSERT_TRUE(updater::Update(u));
  EXPECT_EQ(d.Read("verifierdb_version"), "2");
}

}  // namespace
