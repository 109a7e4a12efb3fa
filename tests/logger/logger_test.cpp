/*
 * Tests how loggers share a file, first with two loggers of the same name and then with several
 * threads writing at once. A reset points them all at the service log, and the tests read that
 * file back to see which entries arrived, whole and in order.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "logger/rotate_log_writer.hpp"
#include "test_support.hpp"

namespace {

class LoggerTest : public logger_test::LoggerFixture {};

TEST_F(LoggerTest, LoggersAreRegisteredAndShareOneFilePerPath) {
  auto& a = logger::New("test_share_a");
  auto& b = logger::New("test_share_a");  // two loggers may share a name
  EXPECT_NE(&a, &b);
  EXPECT_EQ(a.Path(), "");
  logger::ResetLogPathAndLogLevel(dir_ / "service.log", "");
  LOG_INFO(a, "from a");
  LOG_INFO(b, "from b");
  std::string content = logger_test::ReadFile(dir_ / "service.log");
  EXPECT_NE(content.find("msg=\"from a\""), std::string::npos);
  EXPECT_NE(content.find("msg=\"from b\""), std::string::npos);

  // After the reset hook the loggers are back on standard output with their first path.
  logger::ResetForTest();
  EXPECT_EQ(a.Path(), "");
  LOG_INFO(a, "to stdout");
  // The file must be unchanged, which proves that the last entry went elsewhere.
  EXPECT_EQ(content, logger_test::ReadFile(dir_ / "service.log"));
}

// Many threads and loggers on one file, with entries longer than the CRLF writer's buffer:
// every line must come out whole.
TEST_F(LoggerTest, ConcurrentEntriesNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 150;
  std::vector<logger::CLogger*> loggers;
  for (int i = 0; i < kThreads; ++i) loggers.push_back(&logger::NewWithPath("test_concurrent", ""));
  logger::ResetLogPathAndLogLevel(dir_ / "service.log", "");

  const std::string longText(6000, 'L');
  {
    // The threads join when this block ends, so the file is read only after the last entry is
    // written.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Every tenth entry is long, 15 of each thread's 150, so entries that need several
          // writes compete with ones that need a single write.
          if (i % 10 == 0) {
            LOG_INFO(*loggers[t], "t{}-{}-{}", t, i, longText);
          } else {
            LOG_INFO(*loggers[t], "t{}-{}", t, i);
          }
        }
      });
    }
  }

  std::string content = logger_test::ReadFile(dir_ / "service.log");
  // getline removes the line feed but leaves the carriage return, so the pattern ends with it. One
  // digit for the thread is enough for four threads.
  std::regex line(R"re(time="[^"]+" level=info msg=t(\d)-(\d+)(-L{6000})? func="operator\(\)" file="logger_test\.cpp:\d+"\r)re");
  std::istringstream in(content);
  std::string l;
  int count = 0;
  std::vector<int> next(kThreads, 0);
  while (std::getline(in, l)) {
    std::smatch m;
    // Stops at the first broken line, because the groups read below exist only after a match. Just
    // the two ends of the line are printed, as it may exceed 6000 characters.
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 100) << "..." << l.substr(l.size() > 100 ? l.size() - 100 : 0);
    int t = std::stoi(m[1]);
    int i = std::stoi(m[2]);
    // Each thread has its own logger and counts from 0, so a lost, repeated or swapped entry shows
    // up here.
    EXPECT_EQ(i, next[t]++) << "entries of one logger stay in order";
    EXPECT_EQ(m[3].matched, i % 10 == 0);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

}  // namespace
