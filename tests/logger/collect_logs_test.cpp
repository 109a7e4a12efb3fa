/*
 * Builds small log folders and checks the map from file name to last lines that CollectLogs
 * returns for them. Only certain names are picked up, one that can't be read is left out without
 * failing the rest, and lines holding device output are replaced before they leave the folder.
 * Each test gets a fresh temporary folder from the fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/collect_logs.hpp"
#include "test_support.hpp"

namespace {

using logger_test::WriteFile;
using Lines = std::vector<std::string>;

class CollectLogsTest : public ::testing::Test {
 protected:
  logger_test::TempDir dir_;
};

TEST_F(CollectLogsTest, KeepsTheLastFiftyPiecesOfEachReadableFile) {
  std::string service;
  for (int i = 1; i <= 120; ++i) service += "line " + std::to_string(i) + "\r\n";
  WriteFile(dir_.path() / "service.log", service);
  WriteFile(dir_.path() / "stderr.txt", "  one\t\r\ntwo");
  WriteFile(dir_.path() / "install.log", "");
  std::filesystem::create_directory(dir_.path() / "login.log");  // unreadable as a file
  WriteFile(dir_.path() / "other.log", "not collected\n");

  auto logs = logger::CollectLogs(dir_.path());

  // Checked before the lookups below, because operator[] adds a missing key.
  ASSERT_EQ(logs.size(), 3u);
  Lines want;
  for (int i = 72; i <= 120; ++i) want.push_back("line " + std::to_string(i));
  want.push_back("");  // the final line feed leaves an empty piece
  EXPECT_EQ(logs["service.log"], want);
  EXPECT_EQ(logs["stderr.txt"], (Lines{"one", "two"}));
  EXPECT_EQ(logs["install.log"], (Lines{""}));
  EXPECT_FALSE(logs.contains("servicectrl.log"));
  EXPECT_FALSE(logs.contains("login.log"));
}

TEST_F(CollectLogsTest, DeviceLogLinesAreReplaced) {
  WriteFile(dir_.path() / "login.log",
            "start\n"
            "  time=x msg=\">>> [deviceLog] secret device output\"  \n"
            ">>> [deviceLog]\n"
            ">> [deviceLog] not quite\n"
            "end");
  auto logs = logger::CollectLogs(dir_.path());
  // The marker counts anywhere in a line and the whole line goes, its time included. Two angle
  // brackets are not enough.
  EXPECT_EQ(logs["login.log"],
            (Lines{"start", "[deviceLog] (content)", "[deviceLog] (content)", ">> [deviceLog] not quite", "end"}));
}

TEST_F(CollectLogsTest, EmptyFolderGivesNothing) { EXPECT_TRUE(logger::CollectLogs(dir_.path()).empty()); }

}  // namespace
