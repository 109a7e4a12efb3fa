/*
 * Checks how activity records become readable text, from the parts up to the whole. Placeholder
 * filling and privilege wording are tested on their own, then ToMessage, which needs a catalogued
 * event and enough arguments, and last DescribeRecord, which needs neither. The whole-record tests
 * get their input from Record, whose fixed ID, actor and time let the expected values be exact.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "activity/catalogue.hpp"

namespace {

using activity::replaceWithArgs;
using Args = std::vector<std::string>;

// The index is read as a number, so "[00]" means argument 0. Arguments may be repeated, reordered
// or left unused. In "[[0]]" only the inner brackets are replaced, which gives "[z]".
TEST(ReplaceWithArgs, PutsEachIndexedArgumentInPlace) {
  struct Case {
    std::string tmpl;
    Args args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[0] has been renamed to [1] on [2].", {"alice", "bob", "PC-1"}, "alice has been renamed to bob on PC-1."},
      {"no placeholders here", {"unused"}, "no placeholders here"},
      {"[1][0][1]", {"a", "b"}, "bab"},
      {"[00] and [01]", {"x", "y"}, "x and y"},
      // Arguments go in as they are, never read as placeholders themselves.
      {"<[0]>", {"[1] & \"q\""}, "<[1] & \"q\">"},
      // Only a decimal number in brackets is a placeholder.
      {"[] [a] [-1] [ 0] [[0]] [0", {"z"}, "[] [a] [-1] [ 0] [z] [0"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    auto got = replaceWithArgs(c.tmpl, c.args);
    // Stops the test before a failed result is dereferenced on the next line.
    ASSERT_TRUE(got) << c.tmpl << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
}

TEST(ReplaceWithArgs, FailsOnAnIndexWithoutArgument) {
  // With three arguments, 3 is the first index out of range, and it fails the whole call even
  // though the earlier placeholders could be filled.
  auto got = replaceWithArgs("[0] [1] [2] [3]", Args{"a", "b", "c"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "index out of range");
  EXPECT_FALSE(replaceWithArgs("[0]", Args{}));
  // This number does not fit in 64 bits, so it checks that an index too large to parse is also
  // reported as out of range, with its digits in the message.
  auto huge = replaceWithArgs("[99999999999999999999]", Args{"a"});
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().Message().find("99999999999999999999"), std::string::npos);
  EXPECT_NE(huge.error().Message().find("out of range"), std::string::npos);
}

// Only "administrator" and "sudo" are recognised, in any of the letter cases listed. Everything
// else falls back to "general user", even "admin", which is an output word and not an input.
TEST(ToReadablePrivilege, MapsPrivilegesToWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"administrator", "admin"},
      {"Administrator", "admin"},
      {"ADMINISTRATOR", "admin"},
      {"sudo", "admin (password required sudo)"},
      {"SUDO", "admin (password required sudo)"},
      {"user", "general user"},
      {"general", "general user"},
      {"local_admin", "general user"},
      {"admin", "general user"},
      {"", "general user"},
  };
  for (const auto& [privilege, word] : cases) EXPECT_EQ(activity::ToReadablePrivilege(privilege), word) << privilege;
}

db::ActivityCtx Record(std::string event, int level, std::optional<Args> args) {
  db::ActivityCtx r;
  r.ID = 7;
  r.Level = level;
  // The extra 999 microseconds make rounding visible: ToMessage must still give ...645123, while
  // DescribeRecord must show the full .123999.
  r.LogTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714568645123) +
                                                    std::chrono::microseconds(999));
  r.Actor = "alice";
  r.Event = std::move(event);
  r.DisplayArgs = std::move(args);
  return r;
}

TEST(ToMessage, RendersCataloguedEvents) {
  auto msg = activity::ToMessage(Record("user_renamed", 0, Args{"alice", "bob", "PC-1"}));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Level, "info");
  EXPECT_EQ(msg->Timestamp, 1714568645123);  // milliseconds, the rest dropped
  EXPECT_EQ(msg->Actor, "alice");
  EXPECT_EQ(msg->Event, "alice has been renamed to bob on PC-1.");

  // A second event with another level shows that both the template and the level word follow the
  // record.
  msg = activity::ToMessage(Record("user_login_failed", 2, Args{"bob", "PC-1"}));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Level, "error");
  EXPECT_EQ(msg->Event, "bob has failed to sign in to PC-1.");
}

// An unknown level gives an empty word and does not fail the message, so the event text still gets
// through.
TEST(ToMessage, GivesAWordOnlyForTheThreeLevels) {
  const std::vector<std::pair<int, std::string>> cases = {{0, "info"}, {1, "warning"}, {2, "error"},
                                                          {7, ""},     {-1, ""},        {3, ""}};
  for (const auto& [level, word] : cases) {
    auto msg = activity::ToMessage(Record("user_signed_out", level, Args{"bob", "PC-1"}));
    ASSERT_TRUE(msg) << level;
    EXPECT_EQ(msg->Level, word) << level;
  }
}

TEST(ToMessage, RefusesRecordsItCannotRender) {
  // Not in the catalogue.
  EXPECT_FALSE(activity::ToMessage(Record("no_such_event", 0, Args{"a", "b"})));
  // The template names [3] but the record has three arguments.
  EXPECT_FALSE(activity::ToMessage(Record("user_privilege_changed", 0, Args{"bob", "admin", "general user"})));
  // Arguments never given at all.
  EXPECT_FALSE(activity::ToMessage(Record("agent_approved", 0, std::nullopt)));
  // Extra arguments are ignored.
  auto msg = activity::ToMessage(Record("agent_approved", 0, Args{"PC-1", "extra"}));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Event, "PC-1 has been taken over by Orbix Identity successfully.");
}

// The record has an event and a level that the catalogue tests treat as unknown, so the
// description must not depend on either being valid. The quote inside the argument must come out
// escaped.
TEST(DescribeRecord, ShowsEveryFieldByName) {
  auto text = activity::DescribeRecord(Record("no_such_event", 7, Args{"a\"b"}));
  for (const char* part : {"ID:7", "Level:7", "Actor:\"alice\"", "Event:\"no_such_event\"", R"(DisplayArgs:["a\"b"])",
                           "LogTime:\"2024-05-01 13:04:05.123999+00:00\""}) {
    // Each part is searched for separately, which leaves the order of the fields and the text
    // between them open.
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
}

}  // namespace
