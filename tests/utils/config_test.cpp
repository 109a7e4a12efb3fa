/*
 * Checks the settings kept as one file per key in the data folder, the device status held both in
 * memory and on disk, and the errors of a failed file write. Values once read are remembered for
 * the whole process, so the fixture clears them around each test and gives each test its own
 * folder.
 */
#include "utils/config.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "utils/data_folder.hpp"
#include "utils/device_status.hpp"
#include "utils/files.hpp"

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetConfigCache();
    utils::ResetDeviceStatus();
  }
  void TearDown() override {
    utils::ResetConfigCache();
    utils::ResetDeviceStatus();
  }
  fakes::DataFolder d;
};

TEST_F(ConfigTest, DataFolderJoinsSubPaths) {
  auto p = utils::GetDataFolder("data/verifier.db");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, d.path() / "data" / "verifier.db");
  EXPECT_EQ(*utils::GetDataFolder(), d.path());
}

// The whole text has to be a number with at most one sign. A trailing newline, a leading space or
// a unit such as in "5s" gives the default 3600, while "+9" gives 9.
TEST_F(ConfigTest, IntConfigParsesTheWholeTextOrGivesTheDefault) {
  struct Case {
    const char* text;
    long long want;
  } cases[] = {{"60\n", 3600}, {"5", 5},  {"4", 4},      {" 5", 3600}, {"5s", 3600}, {"-7", -7},
               {"", 3600},     {"+9", 9}, {"+-7", 3600}, {"-", 3600},  {"+", 3600}};
  for (const auto& c : cases) {
    // All rows use the same key; without this reset the first row's text would be served from the
    // cache to the others.
    utils::ResetConfigCache();
    d.Write("report_status_period", c.text);
    EXPECT_EQ(utils::GetIntConfig("report_status_period", 3600), c.want) << '"' << c.text << '"';
  }
  EXPECT_EQ(utils::GetIntConfig("absent_key", 43200), 43200);
}

TEST_F(ConfigTest, FirstReadIsCachedAndFailedReadsAreRetried) {
  // A failed read is not remembered, so the file written next is found. The first successful read
  // is: "t-2" on disk later goes unnoticed.
  EXPECT_FALSE(utils::GetConfig("tenant"));
  d.Write("tenant", "t-1\n");
  EXPECT_EQ(utils::GetConfig("tenant").value(), "t-1\n");
  d.Write("tenant", "t-2");
  EXPECT_EQ(utils::GetConfig("tenant").value(), "t-1\n");

  ASSERT_TRUE(utils::SetConfig("agent_version", "1.0.0-00203"));
  EXPECT_EQ(d.Read("agent_version"), "1.0.0-00203");
  EXPECT_TRUE(fakes::OwnerOnlyMode(d / "agent_version"));
}

TEST_F(ConfigTest, DeviceStatusLoadsStoresAndKeepsMemoryOnFailedWrite) {
  EXPECT_EQ(utils::GetDeviceStatus(), "init");
  EXPECT_FALSE(utils::ReloadDeviceStatus());
  d.Write("device_status", "staged");
  ASSERT_TRUE(utils::ReloadDeviceStatus());
  EXPECT_EQ(utils::GetDeviceStatus(), "staged");

  ASSERT_TRUE(utils::SetDeviceStatus("approved"));
  EXPECT_EQ(d.Read("device_status"), "approved");
  EXPECT_TRUE(fakes::OwnerOnlyMode(d / "device_status"));

  // A folder in the file's place makes the write fail.
  std::filesystem::remove(d / "device_status");
  std::filesystem::create_directory(d / "device_status");
  // The file is written before the value in memory changes, so a failed write leaves "approved" in
  // place.
  auto st = utils::SetDeviceStatus("removed");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("Failed to replace file"), std::string::npos) << st.error().Message();
  EXPECT_EQ(utils::GetDeviceStatus(), "approved");
}

TEST_F(ConfigTest, WriteFileReportsPathAndKeepsCause) {
  auto st = utils::WriteFile(d / "missing" / "x", "a", utils::OpenMode::kWriteTruncate, 0600);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix only, because the rest of the message depends on the
  // system.
  EXPECT_EQ(st.error().Message().rfind("Failed to open file '" + (d / "missing" / "x").string() + "' (open ", 0), 0u);
  EXPECT_NE(st.error().Cause(), nullptr);
}

}  // namespace
