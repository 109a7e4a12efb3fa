/*
 * Checks that a wrapped error is recognised by identity through several layers, and fixes the
 * exact text of durations, quoted strings and braced lists.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/format.hpp"

using namespace std::chrono_literals;

TEST(Error, WrappedCauseIsFoundByIdentityNotText) {
  // Has the same text as core::kUserNotFound, so a comparison by message would wrongly match it.
  core::Error lookalike("user not found");
  core::Error wrapped = core::Wrapf(core::kUserNotFound, "query failed ({})", core::kUserNotFound);
  core::Error twice = core::Wrapf(wrapped, "sync failed: {}", wrapped);
  EXPECT_TRUE(core::Is(twice, core::kUserNotFound));
  EXPECT_FALSE(core::Is(lookalike, core::kUserNotFound));
  EXPECT_EQ(twice.Message(), "sync failed: query failed (user not found)");
  ASSERT_NE(twice.Cause(), nullptr);
  EXPECT_EQ(twice.Cause()->Message(), "query failed (user not found)");
  EXPECT_EQ(fmt::format("{}", core::kFileLockLocked), "file lock is locked");
}

TEST(Format, DurationsPrintLikeTheLogTexts) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {10s, "10s"},        {90s, "1m30s"},  {3600s, "1h0m0s"},
      {1500ms, "1.5s"},    {500ms, "500ms"},    {1us, "1\xC2\xB5s"}, {7ns, "7ns"},
      {-2s, "-2s"},        {43200s, "12h0m0s"},
  };
  // Zero units after the leading one are kept, so 3600s gives 1h0m0s, while 500ms moves to a
  // smaller unit instead of printing 0.5s.
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", core::Dur(c.d)), c.want);
}

TEST(Format, QuotedAndBraced) {
  EXPECT_EQ(fmt::format("{}", core::Quoted{"a\"b\\c\nd\x01"}), "\"a\\\"b\\\\c\\nd\\x01\"");
  EXPECT_EQ(fmt::format("{}", core::Braced(std::string("alice"), 3, true)), "{alice 3 true}");
}
