/*
 * Checks the table that caches activity records and the text forms in which it stores them.
 * Records go in as a batch, get their IDs from the table, and come back in ascending ID order up
 * to a limit. Some tests read or write the file through a separate connection, to see the stored
 * text itself or to plant values that cannot be parsed. The conversions of arguments and times are
 * also tested without a database.
 */
#include "db/activity_db.hpp"

#include <chrono>
#include <vector>

#include "db_fixture.hpp"

namespace {

using namespace std::chrono;
using db_test::DbTest;

// Everything but the arguments follows from n, so a test can build the same record again to
// compare with what it reads back.
db::ActivityCtx Record(int n, std::optional<std::vector<std::string>> args) {
  db::ActivityCtx a;
  a.ID = 999;  // ignored: the table assigns IDs
  a.Level = n % 3;
  // The base is 2024-05-01 13:04:05 UTC plus 0.1234 seconds, moved on by n seconds. The sum is in
  // nanoseconds, so it compiles only where system_clock is at least that fine.
  a.LogTime = system_clock::time_point(seconds(1714568645) + nanoseconds(123400000) + seconds(n));
  a.Actor = "system";
  a.Event = fmt::format("event_{}", n);
  a.DisplayArgs = std::move(args);
  return a;
}

class ActivityDbTest : public DbTest {
 protected:
  void SetUp() override {
    // The base class clears the cached configuration, which has to happen before the database is
    // opened.
    DbTest::SetUp();
    ASSERT_TRUE(a.Init());
  }
  std::string file() const { return path("activity.db"); }
  db::activityDb a;
};

TEST_F(ActivityDbTest, ListGivesTheLowestIdsInOrder) {
  std::vector<db::ActivityCtx> batch;
  // IDs start at 1 while i starts at 0, so "event_2" is stored under ID 3.
  for (int i = 0; i < 150; ++i) batch.push_back(Record(i, std::vector<std::string>{"x"}));
  ASSERT_TRUE(a.InsertActivityCache(batch));
  // Remove a few so the IDs are not simply 1..100.
  ASSERT_TRUE(a.DeleteActivityCache(std::vector<std::uint64_t>{1, 2, 50}));

  auto all = a.ListActivityCache(1000);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 147u);
  auto first = a.ListActivityCache(100);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 100u);
  for (std::size_t i = 0; i < first->size(); ++i) EXPECT_EQ((*first)[i].ID, (*all)[i].ID);
  EXPECT_EQ(first->front().ID, 3u);
  EXPECT_EQ(first->front().Event, "event_2");
  // IDs 3 to 103 are 101 numbers, and without the deleted 50 they make exactly 100 records.
  EXPECT_EQ(first->back().ID, 103u);
  for (std::size_t i = 1; i < all->size(); ++i) EXPECT_LT((*all)[i - 1].ID, (*all)[i].ID);
}

TEST_F(ActivityDbTest, RecordsRoundTripInTheirStoredForms) {
  ASSERT_TRUE(a.InsertActivityCache(std::vector{Record(0, std::vector<std::string>{"alice", "<b>&"}),
                                                Record(1, std::nullopt), Record(2, std::vector<std::string>{})}));
  // Characters special to HTML are stored as Unicode escapes. Missing arguments are stored as null
  // and an empty list as [], which keeps the two apart when read back.
  EXPECT_EQ(db_test::RawColumn(file(), "SELECT display_args FROM activity_cache ORDER BY id"),
            (std::vector<std::string>{R"(["alice","\u003cb\u003e\u0026"])", "null", "[]"}));
  EXPECT_EQ(db_test::RawColumn(file(), "SELECT log_time FROM activity_cache ORDER BY id"),
            (std::vector<std::string>{"2024-05-01 13:04:05.1234+00:00", "2024-05-01 13:04:06.1234+00:00",
                                      "2024-05-01 13:04:07.1234+00:00"}));

  auto got = a.ListActivityCache(100);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  auto want = Record(0, std::vector<std::string>{"alice", "<b>&"});
  want.ID = 1;
  EXPECT_EQ((*got)[0], want);
  EXPECT_FALSE((*got)[1].DisplayArgs.has_value()) << "no arguments read back as an empty list";
  EXPECT_EQ((*got)[2].DisplayArgs, std::vector<std::string>{});
}

TEST_F(ActivityDbTest, UnreadableStoredValuesLeaveEmptyFields) {
  // In the first row neither the time nor the arguments can be parsed. In the second the time is
  // valid, but the list holds a number instead of strings. Both rows must still be listed.
  db_test::RawExec(file(),
                   "INSERT INTO activity_cache (level, log_time, actor, event, display_args) "
                   "VALUES (2, 'yesterday', 'client', 'e', 'not json'), (1, '2024-05-01T13:04:05Z', 'c', 'e', '[1]');");
  auto got = a.ListActivityCache(100);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_FALSE((*got)[0].DisplayArgs.has_value());
  EXPECT_EQ((*got)[0].LogTime, system_clock::time_point{});
  EXPECT_FALSE((*got)[1].DisplayArgs.has_value());
  EXPECT_EQ((*got)[1].LogTime, system_clock::time_point(seconds(1714568645)));
}

TEST_F(ActivityDbTest, SecondOpenChangesNothing) {
  // Opening again with another path reports success but keeps the first database and creates no
  // file.
  ASSERT_TRUE(a.InitWithPath(path("other.db")));
  EXPECT_EQ(a.Path(), file());
  EXPECT_FALSE(std::filesystem::exists(path("other.db")));

  db::activityDb unopened;
  EXPECT_EQ(unopened.ListActivityCache(100).error().Message(), "DB '' hasn't been initialized");
  EXPECT_FALSE(unopened.InsertActivityCache(std::vector{Record(0, std::nullopt)}));
}

TEST(ActivityCtxTest, DisplayArgsJson) {
  db::ActivityCtx a;
  EXPECT_EQ(a.MarshalDisplayArgs(), "null");
  a.DisplayArgs = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(a.MarshalDisplayArgs(), R"(["a","b"])");
  // The cases are broken JSON, an object, a list of numbers and a bare string. Each leaves the
  // earlier list in place, unlike a valid null, which clears it.
  for (const char* bad : {"{", "{\"a\":1}", "[1,2]", "\"x\""}) {
    a.UnmarshalDisplayArgs(bad);
    EXPECT_EQ(a.DisplayArgs, (std::vector<std::string>{"a", "b"})) << bad;
  }
  a.UnmarshalDisplayArgs(R"(["c"])");
  EXPECT_EQ(a.DisplayArgs, std::vector<std::string>{"c"});
  a.UnmarshalDisplayArgs("null");
  EXPECT_FALSE(a.DisplayArgs.has_value());
}

TEST(LogTimeTest, StoredTextForms) {
  const auto base = system_clock::time_point(seconds(1714568645));
  struct Case {
    system_clock::time_point t;
    const char* text;
  } cases[] = {
      {base, "2024-05-01 13:04:05+00:00"},
      {base + nanoseconds(500000000), "2024-05-01 13:04:05.5+00:00"},
      {base + nanoseconds(1), "2024-05-01 13:04:05.000000001+00:00"},
      {system_clock::time_point{}, "1970-01-01 00:00:00+00:00"},
  };
  // Each case runs in both directions. Fractions lose their trailing zeros, so half a second is
  // ".5" while one nanosecond needs all nine digits.
  for (const auto& c : cases) {
    EXPECT_EQ(db::FormatLogTime(c.t), c.text);
    EXPECT_EQ(db::ParseLogTime(c.text), c.t) << c.text;
  }
  struct Parse {
    const char* text;
    std::optional<system_clock::time_point> want;
  } parses[] = {
      {"2024-05-01 15:04:05.25+02:00", base + milliseconds(250)},
      {"2024-05-01T08:34:05-04:30", base},
      {"2024-05-01 13:04:05Z", base},
      {"2024-05-01 13:04:05", base},
      {"2024-05-01 13:04", base - seconds(5)},
      {"2024-05-01", base - hours(13) - minutes(4) - seconds(5)},
      {"2024-02-30 00:00:00", std::nullopt},
      {"2024-05-01 13:04:05.", std::nullopt},
      {"2024-05-01 13:04:05+0200", std::nullopt},
      {"", std::nullopt},
  };
  // Parsing accepts more than formatting produces. Offsets are converted to UTC, so 08:34:05-04:30
  // is 13:04:05, and missing time parts count as zero. An impossible date, a point without digits
  // and an offset without a colon are refused.
  for (const auto& p : parses) EXPECT_EQ(db::ParseLogTime(p.text), p.want) << p.text;
}

}  // namespace
