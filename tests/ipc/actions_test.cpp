// The pipe actions called as the connection workers call them: Handle, then AfterHandle.
#include "ipc/actions.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "logger/error_report.hpp"
#include "signin_support.hpp"

namespace {

using ipc_test::ErrorOf;
using ipc_test::Json;

// Calls the pipe handlers directly and compares their replies as parsed JSON, so key order and
// spacing do not matter. The random key handler counts open replies, so its tests pair Handle with
// AfterHandle. Other tests change state outside the handler, such as the flags, the activity
// database and the error report, and then check the reply or that state. The connection test runs
// Handle on another thread because it blocks until a flag changes.
Json Reply(const ipc::Response& r) { return *core::json::Parse(core::json::Encode(r)); }

class ActionsTest : public ipc_test::SignInTest {};

TEST_F(ActionsTest, RandomKeyLivesUntilTheLastConcurrentReplyIsWritten) {
  const auto random = InstallRandomKey();
  ipc::GetRandomKeyHandler h;
  const Json want{{"success", true}, {"data", {{"key", ipc_test::B64(random)}}}};

  auto first = h.Handle(R"({"username":"alice"})");
  // Both requests are open before either is finished, so the count goes 2, 1, 0 and the key is
  // dropped only at 0.
  auto second = h.Handle("{}");
  EXPECT_EQ(Reply(first), want);
  EXPECT_EQ(Reply(second), want);
  EXPECT_EQ(h.UseCount(), 2u);
  h.AfterHandle(first);
  EXPECT_TRUE(h.HoldsKey());
  h.AfterHandle(second);
  EXPECT_FALSE(h.HoldsKey());
  EXPECT_EQ(h.UseCount(), 0u);

  auto bad = h.Handle(R"({"username":5})");
  EXPECT_EQ(Reply(bad), (Json{{"success", false}, {"data", ErrorOf(2, "request error")}}));
  // A refused request is counted too, so AfterHandle must also follow a failure or the count would
  // never return to zero.
  EXPECT_EQ(h.UseCount(), 1u);
  h.AfterHandle(bad);
  EXPECT_EQ(h.UseCount(), 0u);
  EXPECT_FALSE(h.HoldsKey());
}

TEST_F(ActionsTest, RandomKeyBeforeTheMasterKeyIsADatabaseError) {
  // Only the database is opened here, with no master key installed, which gives code 1 instead of
  // the code 2 of a malformed request.
  OpenRandomDb();
  ipc::GetRandomKeyHandler h;
  auto r = h.Handle("{}");
  EXPECT_EQ(Reply(r), (Json{{"success", false}, {"data", ErrorOf(1, "db access error")}}));
  h.AfterHandle(r);
  EXPECT_EQ(h.UseCount(), 0u);
}

TEST_F(ActionsTest, ReadinessChecksReportTheFlagsAndTheMasterKey) {
  ipc::CheckMasterKeyHandler master;
  ipc::CheckWebsocketConnectedHandler ws;
  const Json notReady{{"success", true}, {"data", {{"ready", false}}}};
  const Json ready{{"success", true}, {"data", {{"ready", true}}}};
  EXPECT_EQ(Reply(master.Handle("")), notReady);
  EXPECT_EQ(Reply(ws.Handle("")), notReady);
  InstallRandomKey();
  utils::Flags().Set({utils::Connected});
  EXPECT_EQ(Reply(master.Handle("")), ready);
  // The body is not JSON, yet the reply is normal: this check does not depend on its input.
  EXPECT_EQ(Reply(ws.Handle("garbage")), ready);
}

TEST_F(ActionsTest, AddActivityKeepsTheMillisecondsAndRefusesBadBodiesWithoutCode) {
  ASSERT_TRUE(db::ActivityDb().InitWithPath((data_.path() / "activity.db").string()));
  ipc::AddActivityHandler h;
  auto r = h.Handle(
      R"({"level":1,"log_time":1700000000123,"actor":"alice","event":"user_login_succeeded","display_args":["alice","PC-1"]})");
  EXPECT_EQ(Reply(r), (Json{{"success", true}, {"data", Json::object()}}));
  auto cached = db::ActivityDb().ListActivityCache(10);
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->size(), 1u);
  const auto& rec = cached->front();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(rec.LogTime.time_since_epoch()).count(),
            1700000000123);
  EXPECT_EQ(rec.Level, 1);
  EXPECT_EQ(rec.Actor, "alice");
  EXPECT_EQ(rec.Event, "user_login_succeeded");
  EXPECT_EQ(rec.DisplayArgs, (std::vector<std::string>{"alice", "PC-1"}));

  // A wrong field type yields an empty data object here, whereas an out-of-range time yields error
  // code 2.
  EXPECT_EQ(Reply(h.Handle(R"({"log_time":"soon"})")), (Json{{"success", false}, {"data", Json::object()}}));
}

// The clock counts nanoseconds in 64 bits: times before 1970 or after 2262-04-11 do not fit.
TEST_F(ActionsTest, AddActivityRefusesTimesOutsideTheClockAndKeepsTheEdges) {
  ASSERT_TRUE(db::ActivityDb().InitWithPath((data_.path() / "activity.db").string()));
  ipc::AddActivityHandler h;
  auto body = [](const std::string& time) {
    return R"({"level":0,"log_time":)" + time + R"(,"actor":"ann","event":"user_login_failed","display_args":["ann"]})";
  };
  // The largest 64-bit count is 9223372036854775807 ns, or 9223372036854 whole milliseconds, so
  // 9223372036855 is the first value too large. The longer numbers fit in 64 bits as milliseconds
  // but would overflow once multiplied by 1000000.
  for (const std::string time : {"-1", "-9223372036854775808", "9223372036854775806", "9223372036855"}) {
    EXPECT_EQ(Reply(h.Handle(body(time))), (Json{{"success", false}, {"data", ErrorOf(2, "request error")}})) << time;
  }
  // Read before the valid inserts, so an empty list shows that no refused entry was stored.
  auto none = db::ActivityDb().ListActivityCache(10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  for (const std::string time : {"0", "9223372036854"}) {
    EXPECT_EQ(Reply(h.Handle(body(time))), (Json{{"success", true}, {"data", Json::object()}})) << time;
  }
  auto cached = db::ActivityDb().ListActivityCache(10);
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->size(), 2u);
  auto millis = [](const db::ActivityCtx& r) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(r.LogTime.time_since_epoch()).count();
  };
  // Zero is expected first, which is both insertion order and time order.
  EXPECT_EQ(millis((*cached)[0]), 0);
  EXPECT_EQ(millis((*cached)[1]), 9223372036854);
}

TEST_F(ActionsTest, CheckLoginCountsAsAnErrorForTheLogReport) {
  // The report is shared by the whole process, so counts left by earlier tests must be cleared
  // first.
  logger::ProcessErrorReport().Reset();
  ipc::CheckLoginHandler h;
  EXPECT_EQ(Reply(h.Handle(R"({"process_id":"12"})")), (Json{{"success", false}, {"data", ErrorOf(2, "request error")}}));
  EXPECT_EQ(Reply(h.Handle(R"({"process_id":12})")), (Json{{"success", true}, {"data", Json::object()}}));
  EXPECT_TRUE(log_.Contains("ProcessId=12"));
  // Moves the report's clock a minute ahead, so the test need not wait for real time to pass.
  logger::ProcessErrorReport().SetClock([] { return std::chrono::system_clock::now() + std::chrono::minutes(1); });
  EXPECT_TRUE(logger::NeedReport());
  // The replaced clock would otherwise stay in force for later tests in the same process.
  logger::ProcessErrorReport().SetClock(logger::SystemNow);
  logger::ProcessErrorReport().Reset();
}

TEST_F(ActionsTest, SetConnectedWaitsForTheSessionStateItAsksFor) {
  auto& flags = utils::Flags();
  std::stop_source stop;
  ipc::SetConnectedHandler h(stop.get_token());

  // Cutting a session that is down first waits for it to come up.
  auto cut = std::async(std::launch::async, [&] { return Reply(h.Handle(R"({"connected":false})")); });
  // Still blocked after 300 ms, because Connected has not been set yet.
  EXPECT_EQ(cut.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  flags.Set({utils::Connected});
  // Connected may be cleared only after the handler has seen it and raised DisconnectedMock.
  // Cleared earlier, the change could be missed and the handler would go on waiting for the
  // session to come up.
  ASSERT_TRUE(ipc_test::WaitUntil([&] { return flags.Get(utils::DisconnectedMock); }));
  flags.Unset({utils::Connected});  // the supervisor noticing the closed connection
  EXPECT_EQ(cut.get(), (Json{{"success", true}, {"data", Json::object()}}));

  auto reconnect = std::async(std::launch::async, [&] { return Reply(h.Handle(R"({"connected":true})")); });
  // The handler lowers DisconnectedMock before it waits for Connected, so this flag shows that the
  // request is under way.
  ASSERT_TRUE(ipc_test::WaitUntil([&] { return !flags.Get(utils::DisconnectedMock); }));
  flags.Set({utils::Connected});
  EXPECT_EQ(reconnect.get()["success"], true);

  // A stopping service ends the wait.
  flags.Unset({utils::Connected});
  auto stuck = std::async(std::launch::async, [&] { return Reply(h.Handle(R"({"connected":true})")); });
  // Nothing sets Connected again, so only the stop request can end this wait, and the reply still
  // reports success. It may arrive before or after the wait begins.
  stop.request_stop();
  EXPECT_EQ(stuck.get()["success"], true);
  EXPECT_EQ(Reply(h.Handle(R"({"connected":"yes"})")), (Json{{"success", false}, {"data", ErrorOf(2, "request error")}}));
}

}  // namespace
