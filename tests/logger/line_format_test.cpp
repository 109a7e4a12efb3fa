/*
 * Pins the exact text of a log line, from the time stamp to the file and line number. FormatEntry
 * is called directly with a fixed time and offset, so whole lines can be compared; it ends a line
 * with a bare line feed. The last test sends an entry through a real logger, where that ending
 * becomes CR LF.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "logger/line_format.hpp"
#include "logger/logger.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono;
using logger::Entry;
using logger::Level;

// 2024-03-05 06:07:08.9 UTC.
const system_clock::time_point kT = sys_days{year{2024} / 3 / 5} + 6h + 7min + 8s + 900ms;

// Offsets are in seconds east of UTC. For -(5 * 3600 + 30 * 60), or -19800, 06:07:08 becomes
// 00:37:08 and the suffix is -05:30. Zero is written as Z, and the 900 milliseconds are cut off,
// not rounded up.
TEST(LineFormat, TimeIsLocalRfc3339WithSecondsAndOffset) {
  struct Case {
    int offset;
    const char* want;
  } cases[] = {
      {0, "2024-03-05T06:07:08Z"},
      {2 * 3600, "2024-03-05T08:07:08+02:00"},
      {-(5 * 3600 + 30 * 60), "2024-03-05T00:37:08-05:30"},
      {-7 * 3600, "2024-03-04T23:07:08-07:00"},  // crosses midnight backwards
  };
  for (const auto& c : cases) EXPECT_EQ(logger::FormatRfc3339(kT, c.offset), c.want) << c.offset;
}

TEST(LineFormat, FieldsInOrderWithBareAndQuotedValues) {
  // The file value is quoted in every row because its colon is not a bare character, and only the
  // last part of the path is kept. The lambda row needs the raw string delimiter x, since its text
  // contains a parenthesis followed by a quote, which would end a plain raw string.
  struct Case {
    const char* msg;
    const char* func;
    const char* file;
    const char* want;
  } cases[] = {
      {"started", "Run", "/src/service/service.cpp",
       R"(time="2024-03-05T06:07:08Z" level=info msg=started func=Run file="service.cpp:42")" "\n"},
      // letters, digits and + - . / @ ^ _ stay bare
      {"a+b-c.d/e@f^g_h9", "svc.Run", "service.cpp",
       R"(time="2024-03-05T06:07:08Z" level=info msg=a+b-c.d/e@f^g_h9 func=Run file="service.cpp:42")" "\n"},
      {"two words", "Run", "x.cpp", R"(time="2024-03-05T06:07:08Z" level=info msg="two words" func=Run file="x.cpp:42")" "\n"},
      {R"(say "hi" \ now)", "Run", "x.cpp",
       R"(time="2024-03-05T06:07:08Z" level=info msg="say \"hi\" \\ now" func=Run file="x.cpp:42")" "\n"},
      {"line1\nline2\r\tend", "Run", "x.cpp",
       R"(time="2024-03-05T06:07:08Z" level=info msg="line1\nline2\r\tend" func=Run file="x.cpp:42")" "\n"},
      {"a=b", "Run", "x.cpp", R"(time="2024-03-05T06:07:08Z" level=info msg="a=b" func=Run file="x.cpp:42")" "\n"},
      // an empty message is left out
      {"", "Run", "x.cpp", R"(time="2024-03-05T06:07:08Z" level=info func=Run file="x.cpp:42")" "\n"},
      // a lambda's name is not bare
      {"x", "operator()", "x.cpp", R"x(time="2024-03-05T06:07:08Z" level=info msg=x func="operator()" file="x.cpp:42")x" "\n"},
  };
  for (const auto& c : cases) {
    Entry e{kT, 0, Level::kInfo, c.msg, c.func, c.file, 42};
    EXPECT_EQ(logger::FormatEntry(e), c.want);
  }
}

TEST(LineFormat, LevelNames) {
  // The position of a name is the numeric value of its Level, the same scale SetLevel uses, so the
  // order matters.
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (int i = 0; i < 7; ++i) {
    std::string line = logger::FormatEntry(Entry{kT, 0, static_cast<Level>(i), "m", "f", "x.cpp", 1});
    EXPECT_NE(line.find(std::string(" level=") + names[i] + " "), std::string::npos) << line;
  }
}

class LoggerOutput : public logger_test::LoggerFixture {};

// Through the real logger into the service log: a line feed in a message stays inside one
// quoted line, and only the entry's own end becomes CR LF.
TEST_F(LoggerOutput, MessageWithLineFeedStaysOneLine) {
  auto& lg = logger::NewWithPath("test_linefeed", "");
  // The level file doesn't exist, so the logger runs at the default level, which must let warnings
  // through.
  logger::ResetLogPathAndLogLevel(dir_ / "service.log", dir_ / "missing.debug");
  LOG_WARN(lg, "first\nsecond {}", 3);
  std::string content = logger_test::ReadFile(dir_ / "service.log");

  // In the raw string, \\n matches a backslash and the letter n, not a line feed. TestBody is the
  // method googletest puts the test's code in, and the pattern also names this source file, so
  // renaming the file breaks it.
  std::regex line(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=warning msg="first\\nsecond 3" )re"
      R"re(func=TestBody file="line_format_test\.cpp:\d+"\r\n)re");
  // The match must cover the whole content, so a second line would fail it too.
  EXPECT_TRUE(std::regex_match(content, line)) << content;
}

}  // namespace
