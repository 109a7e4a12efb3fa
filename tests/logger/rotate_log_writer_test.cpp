#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fakes/temp_dir.hpp"
#include "logger/rotate_log_writer.hpp"
#include "logger/stderr_file.hpp"
#include "test_support.hpp"

namespace {

using logger::kMaxLogSize;
using logger_test::ReadFile;
using logger_test::WriteFile;

class RotateLogWriterTest : public logger_test::LoggerFixture {
 protected:
  std::string log_ = dir_ / "service.log";
  std::string Rotated(int n) const { return log_ + "_" + std::to_string(n); }
};

TEST_F(RotateLogWriterTest, RotatesOnlyOnceLargerThanLimitAndBeforeTheWrite) {
  WriteFile(log_, std::string(kMaxLogSize, 'a'));
  logger::RotateLogWriter w(log_);

  // Exactly at the limit: no rotation, the write goes on top.
  ASSERT_EQ(w.Write("x").value(), 1u);
  EXPECT_FALSE(std::filesystem::exists(Rotated(1)));
  EXPECT_EQ(std::filesystem::file_size(log_), kMaxLogSize + 1);

  // One byte over: the file moves to _1 before the next write lands in a fresh file.
  ASSERT_EQ(w.Write("yz").value(), 2u);
  EXPECT_EQ(ReadFile(log_), "yz");
  std::string old = ReadFile(Rotated(1));
  EXPECT_EQ(old.size(), kMaxLogSize + 1);
  EXPECT_EQ(old.back(), 'x');
  EXPECT_FALSE(std::filesystem::exists(Rotated(2)));

  EXPECT_TRUE(fakes::OwnerOnlyMode(log_));
}

TEST_F(RotateLogWriterTest, FullSetDropsOldestAndShiftsTheRest) {
  for (int n = 1; n <= 16; ++n) WriteFile(Rotated(n), "old" + std::to_string(n));
  WriteFile(log_, std::string(kMaxLogSize + 1, 'm'));

  logger::RotateLogWriter w(log_);
  ASSERT_TRUE(w.Write("new"));

  EXPECT_EQ(ReadFile(log_), "new");
  EXPECT_EQ(ReadFile(Rotated(1)).size(), kMaxLogSize + 1);
  for (int n = 2; n <= 16; ++n) EXPECT_EQ(ReadFile(Rotated(n)), "old" + std::to_string(n - 1)) << n;
  EXPECT_FALSE(std::filesystem::exists(Rotated(17)));
}

TEST_F(RotateLogWriterTest, GapsInNumberingAreSkipped) {
  WriteFile(Rotated(1), "one");
  WriteFile(Rotated(3), "three");
  WriteFile(log_, std::string(kMaxLogSize + 1, 'm'));

  logger::RotateLogWriter w(log_);
  ASSERT_TRUE(w.Write("new"));

  EXPECT_EQ(ReadFile(Rotated(2)), "one");
  EXPECT_FALSE(std::filesystem::exists(Rotated(3)));
  EXPECT_EQ(ReadFile(Rotated(4)), "three");
  EXPECT_EQ(ReadFile(log_), "new");
}

TEST_F(RotateLogWriterTest, KeepsWritingAcrossRotations) {
  logger::RotateLogWriter w(log_);
  const std::string chunk(300000, 'c');
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(w.Write(chunk)) << i;
  // 12 writes of 300000: rotations after the 4th and 8th writes (each file 1,200,000 bytes).
  EXPECT_EQ(std::filesystem::file_size(log_), 1200000u);
  EXPECT_EQ(std::filesystem::file_size(Rotated(1)), 1200000u);
  EXPECT_EQ(std::filesystem::file_size(Rotated(2)), 1200000u);
  EXPECT_FALSE(std::filesystem::exists(Rotated(3)));
}

// The writer counts what it writes instead of asking the file's size each time; what others do
// to the file is still seen: a file that grew behind it is rotated within a few dozen lines, one
// emptied behind it is not rotated on the strength of the old count.
TEST_F(RotateLogWriterTest, SizeChangesByOthersAreSeen) {
  logger::RotateLogWriter w(log_);
  ASSERT_TRUE(w.Write("first\n"));
  {
    std::ofstream other(log_, std::ios::binary | std::ios::app);
    other << std::string(kMaxLogSize, 'o');
  }
  int lines = 0;
  for (; !std::filesystem::exists(Rotated(1)) && lines < 1000; ++lines) ASSERT_TRUE(w.Write("line\n"));
  EXPECT_LE(lines, 65) << "a file grown by another writer was rotated late";
  ASSERT_TRUE(std::filesystem::exists(Rotated(1)));
  EXPECT_EQ(ReadFile(log_), "line\n");

  // Past the limit by the writer's own count, then emptied by someone else: no rotation.
  ASSERT_TRUE(w.Write(std::string(kMaxLogSize + 1, 'w')));
  std::filesystem::resize_file(log_, 0);
  ASSERT_TRUE(w.Write("after\n"));
  EXPECT_FALSE(std::filesystem::exists(Rotated(2)));
  EXPECT_EQ(ReadFile(log_), "after\n");
}

TEST_F(RotateLogWriterTest, OpenFailureIsReportedOnStandardErrorFile) {
  ASSERT_TRUE(logger::UseStdErrFileForTest(dir_ / "stderr.txt"));
  std::string bad = dir_ / "no-such-folder/service.log";
  logger::RotateLogWriter w(bad);

  EXPECT_FALSE(w.Write("x"));
  std::string err = ReadFile(dir_ / "stderr.txt");
  EXPECT_NE(err.find("Failed to open log at '" + bad + "'\r\n"), std::string::npos) << err;

  // The folder appears later: the next write opens the file.
  std::filesystem::create_directory(dir_ / "no-such-folder");
  EXPECT_TRUE(w.Write("y"));
  EXPECT_EQ(ReadFile(bad), "y");
}

}  // namespace
