/*
 * Drives the journal's recording functions against a database file in a temporary folder and reads
 * back what was stored. Records go in through the Add functions, AddToCache or
 * UpdateIfAgentUpgraded and come back through Cached(); the first test also renders them with
 * ToMessage. Failures are brought about by resetting the database, removing the host name file or
 * blocking the version file. A test that makes inserts fail must reopen the database and let the
 * held records drain before it ends, because the fixture's TearDown expects none in memory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "activity/catalogue.hpp"
#include "activity/journal.hpp"
#include "activity/pending.hpp"
#include "journal_fixture.hpp"
#include "utils/config.hpp"

namespace {

using activity_test::JournalTest;
using Args = std::vector<std::string>;

TEST_F(JournalTest, RecordingOperationsCacheSystemEventsWithTheHostName) {
  const auto before = std::chrono::system_clock::now();
  activity::AddUserEnabled("alice");
  activity::AddUserDisabled("alice");
  activity::AddUserRenamed("alice", "bob");
  activity::AddUserPrivilegeChanged("bob", "Administrator", "user");
  activity::AddUserPrivilegeChanged("bob", "user", "SUDO");
  activity::AddUserSignedOut("bob");
  activity::AddAgentApproved();
  activity::AddAgentUpgraded("1.0.0-00203");
  const auto after = std::chrono::system_clock::now();

  struct Want {
    std::string event;
    Args args;
    std::string text;
  };
  // Rows are matched by index with the calls above, so both lists must keep the same order. The
  // privilege rows show that roles are stored in display wording, not as passed: "Administrator"
  // becomes "admin", "user" becomes "general user" and "SUDO" becomes "admin (password required
  // sudo)".
  const std::vector<Want> want = {
      {"user_enabled", {"alice", "PC-1"}, "alice has been taken over by Orbix Identity successfully."},
      {"user_disabled", {"alice", "PC-1"}, "alice has been disabled on PC-1 successfully."},
      {"user_renamed", {"alice", "bob", "PC-1"}, "alice has been renamed to bob on PC-1."},
      {"user_privilege_changed",
       {"bob", "admin", "general user", "PC-1"},
       "bob's privilege has been changed from admin to general user on PC-1 successfully."},
      {"user_privilege_changed",
       {"bob", "general user", "admin (password required sudo)", "PC-1"},
       "bob's privilege has been changed from general user to admin (password required sudo) on PC-1 successfully."},
      {"user_signed_out", {"bob", "PC-1"}, "bob has been forced to sign out on PC-1."},
      {"agent_approved", {"PC-1"}, "PC-1 has been taken over by Orbix Identity successfully."},
      {"agent_upgraded", {"PC-1", "1.0.0-00203"}, "Agent on PC-1 has been upgraded to 1.0.0-00203 successfully."},
  };
  auto cached = Cached();
  ASSERT_EQ(cached.size(), want.size());
  // On Windows Host() puts an empty string in place of "PC-1" when the computer name cannot be
  // read. Stopping here keeps the rows below from passing with blank names on both sides.
  ASSERT_FALSE(Host("PC-1").empty());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& r = cached[i];
    EXPECT_EQ(r.Event, want[i].event);
    Args args;
    for (const auto& a : want[i].args) args.push_back(Host(a));
    EXPECT_EQ(r.DisplayArgs, args) << r.Event;
    EXPECT_EQ(r.Actor, "system");
    EXPECT_EQ(r.Level, 0);
    // The cache keeps microseconds; allow for the rounding.
    EXPECT_GE(r.LogTime, before - std::chrono::milliseconds(1));
    EXPECT_LE(r.LogTime, after + std::chrono::milliseconds(1));
    auto msg = activity::ToMessage(r);
    ASSERT_TRUE(msg) << r.Event;
    EXPECT_EQ(msg->Event, Host(want[i].text));
    EXPECT_EQ(msg->Level, "info");
    EXPECT_EQ(msg->Actor, "system");
  }
  EXPECT_TRUE(activity::PendingActivity().Get());
}

TEST_F(JournalTest, AnUnreadableHostNameIsEmpty) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows: the computer name comes from the system and cannot be made unreadable by a test";
#endif
  std::filesystem::remove(std::filesystem::path(std::getenv("ORBIX_PROCFS_ROOT")) / "sys/kernel/hostname");
  // The reset comes after the removal, so the next record has to look the name up with the file
  // gone.
  activity::ResetHostNameForTest();
  activity::AddUserSignedOut("bob");
  auto cached = Cached();
  ASSERT_EQ(cached.size(), 1u);
  // The record is still stored, and the missing name keeps its place as an empty argument, so the
  // positions a message text refers to do not shift.
  EXPECT_EQ(cached[0].DisplayArgs, (Args{"bob", ""}));
}

TEST_F(JournalTest, AddToCacheKeepsTheCallersFieldsAndMarksPending) {
  db::ActivityCtx r;
  r.ID = 555;  // the cache assigns its own
  // Differs from the 0 that the Add functions store, so a level overwritten on the way would show.
  r.Level = 7;
  // A whole second passes through the cache's microsecond precision unchanged, which lets the
  // comparison below be exact.
  r.LogTime = std::chrono::system_clock::time_point(std::chrono::seconds(1714568645));
  r.Actor = "alice";
  r.Event = "user_login_succeeded";
  r.DisplayArgs = Args{"alice", "PC-1"};
  activity::AddToCache(r);

  auto cached = Cached();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_NE(cached[0].ID, 555u);
  // The ID is the one field expected to change; copying it over lets a single comparison cover the
  // rest of the record.
  r.ID = cached[0].ID;
  EXPECT_EQ(cached[0], r);
  EXPECT_TRUE(activity::PendingActivity().Get());
}

TEST_F(JournalTest, FailedInsertsAreHeldInOrderUntilTheCacheWorksAgain) {
  auto events = [] {
    std::vector<std::string> out;
    for (const auto& r : Cached()) out.push_back(r.Event);
    return out;
  };
  const auto path = (d / "activity.db").string();

  // Stored by the next record that gets through.
  db::ActivityDb().ResetForTest();
  // With the database reset the insert fails: the error is logged, the record is held in memory
  // and the pending flag is raised all the same.
  activity::AddUserEnabled("alice");
  EXPECT_TRUE(Logged("InsertActivityCache: "));
  EXPECT_TRUE(activity::PendingActivity().Get());
  activity::AddUserDisabled("alice");
  EXPECT_EQ(activity::HeldRecordCount(), 2u);
  ASSERT_TRUE(db::ActivityDb().InitWithPath(path));
  // The two held records go in ahead of this one, so the cache lists the events in the order they
  // happened.
  activity::AddUserSignedOut("alice");
  EXPECT_EQ(events(), (Args{"user_enabled", "user_disabled", "user_signed_out"}));
  EXPECT_EQ(activity::HeldRecordCount(), 0u);

  // Or by SaveHeldRecords, which fails while the cache still fails.
  db::ActivityDb().ResetForTest();
  activity::AddAgentApproved();
  // A failed save must not drop the record: the call after the reopening below still finds it and
  // stores it.
  EXPECT_FALSE(activity::SaveHeldRecords());
  ASSERT_TRUE(db::ActivityDb().InitWithPath(path));
  EXPECT_TRUE(activity::SaveHeldRecords());
  // Reopening the same file brings back the three earlier rows, so the new record is looked for at
  // the end.
  EXPECT_EQ(events().back(), "agent_approved");
  EXPECT_EQ(activity::HeldRecordCount(), 0u);
}

TEST_F(JournalTest, UpgradeIsRecordedOnceForANewVersion) {
  // No version is stored yet, and that counts as an upgrade: the event is recorded and the version
  // written.
  activity::UpdateIfAgentUpgraded("1.0.0-00203");
  EXPECT_EQ(d.Read("agent_version"), "1.0.0-00203");
  auto cached = Cached();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].Event, "agent_upgraded");
  EXPECT_EQ(cached[0].DisplayArgs, (Args{Host("PC-1"), "1.0.0-00203"}));

  // The next start, with a fresh configuration cache, finds the same version.
  utils::ResetConfigCache();
  activity::UpdateIfAgentUpgraded("1.0.0-00203");
  EXPECT_EQ(Cached().size(), 1u);

  // A stored older version counts as an upgrade.
  d.Write("agent_version", "1.0.0-00150");
  // The file was rewritten directly, so the configuration cache has to be dropped for the next
  // call to read 1.0.0-00150.
  utils::ResetConfigCache();
  activity::UpdateIfAgentUpgraded("1.0.0-00203");
  EXPECT_EQ(d.Read("agent_version"), "1.0.0-00203");
  EXPECT_EQ(Cached().size(), 2u);
}

TEST_F(JournalTest, UpgradeIsNotRecordedWhenTheVersionCannotBeStored) {
  // A folder where the key's file should be makes the write fail.
  std::filesystem::create_directories(d / "agent_version");
  // The event depends on the version being stored. If it were recorded anyway, the next start
  // would find the version still missing and record the same upgrade again.
  activity::UpdateIfAgentUpgraded("1.0.0-00203");
  EXPECT_TRUE(Logged("utils.SetConfig "));
  EXPECT_TRUE(Cached().empty());
  EXPECT_FALSE(activity::PendingActivity().Get());
}

}  // namespace
