/*
 * Covers the file that sets log levels by logger name, first its parser alone and then its effect
 * on real loggers. ResetLogPathAndLogLevel reads the file, gives each logger its level or the
 * default, and sends loggers without a path of their own to the service log. It works on loggers
 * made before the call and on those made after it.
 */
#include <gtest/gtest.h>

#include "logger/level_file.hpp"
#include "logger/logger.hpp"
#include "test_support.hpp"

namespace {

using Levels = std::map<std::string, int>;

// A line counts only if everything after the equals sign is a whole number that fits an int.
// Spaces around the number spoil it, while a space inside the name is kept as part of the name. A
// number too large is dropped, not cut to the nearest limit, and a bad line doesn't stop the ones
// after it.
TEST(LevelFile, Parsing) {
  struct Case {
    const char* content;
    Levels want;
  } cases[] = {
      {"lib_db=5", {{"lib_db", 5}}},
      {"lib_db=5\nlib_ipc=6\n", {{"lib_db", 5}, {"lib_ipc", 6}}},
      // carriage returns are not trimmed: only an unterminated last line survives
      {"lib_db=5\r\nlib_ipc=6\r\nlib_user=3", {{"lib_user", 3}}},
      {"lib_db=5\r\nlib_ipc=6\r\n", {}},
      // last valid line for a name wins; invalid lines do not reset it
      {"lib_db=5\nlib_db=2\nlib_db=x", {{"lib_db", 2}}},
      // the empty name belongs to the program entry's logger
      {"=1", {{"", 1}}},
      {"lib_db=+5\nlib_ipc=-1", {{"lib_db", 5}, {"lib_ipc", -1}}},
      {"lib_db = 5\nlib_ipc=5 \nlib_user= 5", {}},
      {"lib db=5", {{"lib db", 5}}},
      {"a=b=1\nlib_db\nlib_db=\nlib_ipc=0x5\nlib_user=1.0\n=\nlib_x=99999999999999999999", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(logger::ParseLevelFile(c.content), c.want) << c.content;
}

class LevelFileApplied : public logger_test::LoggerFixture {};

TEST_F(LevelFileApplied, SetsLevelsAndPointsLoggersAtTheirFiles) {
  auto& db = logger::NewWithPath("test_lf_db", "");
  auto& other = logger::NewWithPath("test_lf_other", "");
  // The only one of the three with a path of its own, and the level file has no line for it, so
  // the reset must leave its path alone and give it the default level.
  auto& ownFile = logger::NewWithPath("test_lf_own", dir_ / "own.log");
  logger_test::WriteFile(dir_ / "component.debug", "test_lf_db=5\ntest_lf_other=1\n");

  logger::ResetLogPathAndLogLevel(dir_ / "service.log", dir_ / "component.debug");

  EXPECT_EQ(db.GetLevel(), 5);
  EXPECT_EQ(other.GetLevel(), 1);
  EXPECT_EQ(ownFile.GetLevel(), logger::kDefaultLevel);
  EXPECT_EQ(db.Path(), dir_ / "service.log");
  EXPECT_EQ(ownFile.Path(), dir_ / "own.log");

  LOG_DEBUG(db, "db debug");
  LOG_ERROR(other, "other error is filtered");
  LOG_FATAL(other, "other fatal");
  LOG_INFO(ownFile, "own info");
  LOG_DEBUG(ownFile, "own debug is filtered");

  std::string service = logger_test::ReadFile(dir_ / "service.log");
  EXPECT_NE(service.find(R"(level=debug msg="db debug")"), std::string::npos) << service;
  EXPECT_NE(service.find(R"(level=fatal msg="other fatal")"), std::string::npos) << service;
  // Each entry that must be dropped has this word in its message, so one search covers them all.
  EXPECT_EQ(service.find("filtered"), std::string::npos) << service;
  // The other loggers' messages don't contain "own", so a match would mean that this logger's
  // entries leaked into the service log.
  EXPECT_EQ(service.find("own"), std::string::npos) << service;

  std::string own = logger_test::ReadFile(dir_ / "own.log");
  EXPECT_NE(own.find(R"(msg="own info")"), std::string::npos) << own;
  EXPECT_EQ(own.find("filtered"), std::string::npos) << own;
}

TEST_F(LevelFileApplied, CrLfLevelFileOnlyAppliesUnterminatedLastLine) {
  auto& a = logger::NewWithPath("test_crlf_a", "");
  auto& b = logger::NewWithPath("test_crlf_b", "");
  // The first value is read as "6\r", which is not a number, so that logger stays at the default.
  // The last line has no ending and counts.
  logger_test::WriteFile(dir_ / "component.debug", "test_crlf_a=6\r\ntest_crlf_b=0");
  logger::ResetLogPathAndLogLevel(dir_ / "service.log", dir_ / "component.debug");
  EXPECT_EQ(a.GetLevel(), logger::kDefaultLevel);
  EXPECT_EQ(b.GetLevel(), 0);
}

TEST_F(LevelFileApplied, MissingLevelFileLeavesDefault) {
  auto& a = logger::NewWithPath("test_missing_level", "");
  // Moved off the default first; otherwise the check below would pass even if the reset did
  // nothing.
  a.SetLevel(6);
  logger::ResetLogPathAndLogLevel(dir_ / "service.log", dir_ / "no-such.debug");
  EXPECT_EQ(a.GetLevel(), logger::kDefaultLevel);
}

}  // namespace

TEST_F(LevelFileApplied, LoggerMadeAfterwardsWritesToTheServiceLogAtItsLevel) {
  logger_test::WriteFile(dir_ / "component.debug", "test_late=5\n");
  logger::ResetLogPathAndLogLevel(dir_ / "service.log", dir_ / "component.debug");
  // Created after the reset, so both the level and the path must come from what the reset
  // remembered.
  auto& late = logger::New("test_late");
  EXPECT_EQ(late.GetLevel(), 5);
  LOG_DEBUG(late, "late debug");
  EXPECT_NE(logger_test::ReadFile(dir_ / "service.log").find(R"(msg="late debug")"), std::string::npos);
}
