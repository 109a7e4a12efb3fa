#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "logger/rotate_log_writer.hpp"
#include "logger/stderr_file.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono;
using logger_test::ReadFile;

TEST(StdErrFileTime, FormatsLikeTheInitHeader) {
  const system_clock::time_point t = sys_days{year{2024} / 3 / 5} + 6h + 7min + 8s;
  struct Case {
    nanoseconds frac;
    int offset;
    const char* zone;
    nanoseconds mono;
    const char* want;
  } cases[] = {
      {0ns, 0, "UTC", 1234567ns, "2024-03-05 06:07:08 +0000 UTC m=+0.001234567"},
      {500ms, 3600, "CET", 12s, "2024-03-05 07:07:08.5 +0100 CET m=+12.000000000"},
      {123456789ns, -(3 * 3600 + 30 * 60), "", 0ns, "2024-03-05 02:37:08.123456789 -0330 -0330 m=+0.000000000"},
      {1000ns, 7 * 3600, "", -5ns, "2024-03-05 13:07:08.000001 +0700 +07 m=-0.000000005"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logger::FormatInitTime(t + duration_cast<system_clock::duration>(c.frac), c.offset, c.zone, c.mono), c.want);
  }
}

class StdErrFileTest : public logger_test::LoggerFixture {};

TEST_F(StdErrFileTest, NothingIsWrittenBeforeInit) {
  EXPECT_FALSE(logger::WriteStderrFile("lost"));
  EXPECT_FALSE(logger::InitStdErrFile(dir_ / "missing/stderr.txt"));
  EXPECT_FALSE(logger::WriteStderrFile("still lost"));
}

TEST_F(StdErrFileTest, WritesHeaderAndCrLfTerminatedTexts) {
  ASSERT_TRUE(logger::UseStdErrFileForTest(dir_ / "stderr.txt"));
  auto n = logger::WriteStderrFile("Failed to stat log at 'x'");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 27u);
  std::regex want(
      R"(\n\nInit at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n\r\n)"
      R"(Failed to stat log at 'x'\r\n)");
  std::string content = ReadFile(dir_ / "stderr.txt");
  EXPECT_TRUE(std::regex_match(content, want)) << content;
}

#ifndef _WIN32  // the child must be a fork to share this test's folder; on Windows tests/platform
                // checks the redirection in a child process of its own
// Taking over the process's standard error is checked in a child process, so this test
// program keeps its own.
TEST_F(StdErrFileTest, InitMakesTheFileTheProcessStandardError) {
  // fork only, so the child writes into this test's own folder
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string path = dir_ / "stderr.txt";
  logger_test::WriteFile(path, "earlier run\r\n");
  EXPECT_EXIT(
      {
        if (!logger::InitStdErrFile(path)) std::_Exit(3);
        std::fputs("written to stderr\n", stderr);
        std::fflush(stderr);
        (void)logger::WriteStderrFile("through the file");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  std::string content = ReadFile(path);
  std::regex want(R"(earlier run\r\n\n\nInit at [^\n]+\n\r\nwritten to stderr\nthrough the file\r\n)");
  EXPECT_TRUE(std::regex_match(content, want)) << content;
}

#endif

}  // namespace
