#include <gtest/gtest.h>

#include <set>

#include "core/json.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/process_identity.hpp"
#include "status/report.hpp"

namespace {

using statustool::Findings;

// The fixed current time, 08:00:00Z. The healthy session began 3500 s (58 min 20 s) earlier, which
// gives the 07:01:40Z expected in the cloud session case.
constexpr std::int64_t kNow = 1'800'000'000;

status::Snapshot Healthy() {
  status::Snapshot s;
  s.pid = 4242;
  s.process_start = 99;
  s.started_at = kNow - 3600;
  s.written_at = kNow - 10;
  s.refresh_seconds = 30;
  s.device_status = "approved";
  s.cloud_session_up = true;
  s.cloud_session_since = kNow - 3500;
  s.master_key_held = true;
  s.verifier_db_ready = true;
  s.last_sync = kNow - 3400;
  s.journal_waiting = 0;
  s.users = {{"alice", "Active", kNow - 100}};
  s.sign_in_pipe = "serving";
  return s;
}

// Sets agentRunning by hand, so pid 4242 need not exist. The device argument fills only the stored
// status; the snapshot keeps its own "approved", so the "staged" and "removed" cases also show
// that the stored status wins over the snapshot's.
Findings Running(status::Snapshot s, std::string device = "approved") {
  Findings f;
  f.dataFolder = "/var/lib/Brennock/OrbixIdentityAgent";
  f.deviceStatus = std::move(device);
  f.snapshot = std::move(s);
  f.agentRunning = true;
  f.now = kNow;
  return f;
}

struct Case {
  const char* name;
  Findings findings;
  int exitCode;
  const char* problem;  // a part of the one problem named ("" when healthy)
};

// Changes a fresh copy of the healthy snapshot, so no case sees another's change.
template <typename F>
status::Snapshot With(F change) {
  auto s = Healthy();
  change(s);
  return s;
}

TEST(StatusJudgement, ExitCodeAndTheProblemNamed) {
  Findings notRunning = Running(Healthy());
  notRunning.agentRunning = false;
  Findings noSnapshot = Running(Healthy());
  noSnapshot.snapshot.reset();
  noSnapshot.agentRunning = false;
  noSnapshot.snapshotProblem = "the agent has written no status snapshot";
  Findings noFolder;
  noFolder.dataFolder = "/nowhere";
  noFolder.folderProblem = "the data folder /nowhere does not exist: the device is not enrolled";
  Findings removedNotRunning = notRunning;
  removedNotRunning.deviceStatus = "removed";
  Findings storedStatusUnreadable = Running(Healthy());
  storedStatusUnreadable.deviceStatus.reset();
  storedStatusUnreadable.snapshot->device_status = "device_uuid_duplicated";

  const Case cases[] = {
      {"healthy", Running(Healthy()), 0, ""},
      {"stale by one period is still fresh", Running(With([](auto& s) { s.written_at = kNow - 90; })), 0, ""},
      {"stale", Running(With([](auto& s) { s.written_at = kNow - 91; })), 1, "stale"},
      {"no cloud session", Running(With([](auto& s) { s.cloud_session_up = false; })), 1,
       "no cloud session since 2027-01-15T07:01:40Z"},
      {"no master key", Running(With([](auto& s) { s.master_key_held = false; })), 1, "master key"},
      {"the pipe's name held by another process",
       Running(With([](auto& s) {
         s.sign_in_pipe = R"(not serving (create ipc server failed: listen \\.\pipe\velkorn-service: another server )"
                          R"(already serves this pipe (process 4711, squat.exe)))";
       })),
       1, "the sign-in pipe is not serving (create ipc server failed: listen"},
      {"verifier database not ready", Running(With([](auto& s) { s.verifier_db_ready = false; })), 1,
       "verifier database"},
      {"staged", Running(Healthy(), "staged"), 1, "'staged', not approved"},
      {"settled idle: its own words",
       Running(With([](auto& s) { s.state = "idle: memory cannot be locked (memLock: mlock: EPERM): grant CAP_IPC_LOCK"; })),
       1, "the agent is idle: memory cannot be locked (memLock: mlock: EPERM): grant CAP_IPC_LOCK"},
      {"connected is no problem", Running(With([](auto& s) { s.state = "connected to h:1: approved"; })), 0, ""},
      {"agent not running", notRunning, 1, "not running (process 4242"},
      {"no snapshot", noSnapshot, 1, "no status snapshot"},
      {"no data folder", noFolder, 1, "not enrolled"},
      {"removed", Running(Healthy(), "removed"), 2, "removed from the directory"},
      {"removed, agent not running", removedNotRunning, 2, "removed"},
      {"signature changed", Running(Healthy(), "device_signature_changed"), 2, "hardware signature"},
      {"duplicated, from the snapshot when the stored status is unreadable", storedStatusUnreadable, 2,
       "another device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = statustool::Judge(c.findings);
    EXPECT_EQ(v.exitCode, c.exitCode);
    if (std::string(c.problem).empty()) {
      EXPECT_TRUE(v.problems.empty()) << v.problems.front();
      EXPECT_EQ(v.health, "healthy");
    } else {
      ASSERT_EQ(v.problems.size(), 1u);
      EXPECT_NE(v.problems[0].find(c.problem), std::string::npos) << v.problems[0];
      EXPECT_EQ(v.health, c.exitCode == 2 ? "device gone" : "degraded");
    }
  }
}

// Scripts read the JSON; people read the text: both name the same fields.
TEST(StatusJudgement, TextAndJsonNameTheSameFields) {
  // The second Findings has neither snapshot nor device status, so the field names must agree for
  // missing values too.
  for (const auto& f : {Running(Healthy()), Findings{.dataFolder = "/nowhere", .folderProblem = "missing"}}) {
    const auto v = statustool::Judge(f);
    auto j = core::json::Json::parse(statustool::RenderJson(f, v));
    std::set<std::string> jsonKeys, textKeys;
    for (const auto& [k, val] : j.items()) jsonKeys.insert(k);
    const std::string text = statustool::RenderText(f, v);
    for (size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      // A field's name is the text up to the first space. Lines that begin with a space belong to
      // the field above and add no name.
      if (!line.empty() && line[0] != ' ') textKeys.insert(line.substr(0, line.find(' ')));
      at = end + 1;
    }
    EXPECT_EQ(jsonKeys, textKeys);
    EXPECT_TRUE(jsonKeys.contains("cloud_session_up"));
    EXPECT_TRUE(jsonKeys.contains("users"));
  }
}

// Both error and fatal count as errors, judged by the level field itself: the warning whose
// message contains "level=error" must be passed over. The last line counts although it has no line
// end.
TEST(StatusJudgement, LastErrorLinesOfTheServiceLog) {
  const std::string log =
      "time=\"2026-05-01T10:00:00Z\" level=info msg=\"Service started\" func=Run file=\"service.cpp:1\"\r\n"
      "time=\"2026-05-01T10:00:01Z\" level=error msg=\"one\" func=A file=\"a.cpp:1\"\r\n"
      "time=\"2026-05-01T10:00:02Z\" level=warning msg=\"not this level=error\" func=B file=\"b.cpp:2\"\r\n"
      "time=\"2026-05-01T10:00:03Z\" level=fatal msg=\"two\" func=C file=\"c.cpp:3\"\r\n"
      "time=\"2026-05-01T10:00:04Z\" level=error msg=three func=D file=\"d.cpp:4\"";  // no line end yet
  // The newest lines are kept, oldest first: of the three matches, a count of 5 gives all, 2 drops
  // "one", and 0 gives none.
  struct {
    std::size_t count;
    std::vector<std::string> msgs;
  } cases[] = {{5, {"msg=\"one\"", "msg=\"two\"", "msg=three"}}, {2, {"msg=\"two\"", "msg=three"}}, {0, {}}};
  for (const auto& c : cases) {
    const auto lines = statustool::LastErrorLines(log, c.count);
    ASSERT_EQ(lines.size(), c.msgs.size()) << c.count;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(c.msgs[i]), std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].find('\r'), std::string::npos);
    }
  }
}

}  // namespace

namespace {

// The snapshot's process counts as the agent only while that very process lives: the id given
// again to a later process does not pass.
TEST(StatusJudgement, TheSnapshotsProcessIsCheckedByIdAndStart) {
  fakes::TempDir tmp;
  const auto self = platform::CurrentProcessId();
  const auto stamp = platform::ProcessStartStamp(self);
  // The cases below dereference the stamp, so the test stops here without one.
  ASSERT_TRUE(stamp);
  fakes::WriteText(tmp / "device_status", "approved");
  struct {
    const char* name;
    std::int64_t pid;
    std::uint64_t start;
    bool running;
  } cases[] = {
      {"this very process", self, *stamp, true},
      {"the same id, a later start", self, *stamp + 1, false},
      {"no such process", 0x3fffffff, *stamp, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status::Snapshot s = Healthy();
    s.pid = c.pid;
    s.process_start = c.start;
    ASSERT_TRUE(status::WriteSnapshot(tmp / std::string(status::kSnapshotFile), s));
    // The time is passed in as kNow, which makes the snapshot 10 s old; with the real clock its
    // age would depend on the day of the run.
    const auto f = statustool::Gather(tmp.path(), std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    EXPECT_TRUE(f.folderProblem.empty()) << f.folderProblem;
    ASSERT_TRUE(f.snapshot);
    EXPECT_EQ(f.agentRunning, c.running);
    // Only the process identity differs between the cases, so exit code 1 can come from nothing
    // else.
    EXPECT_EQ(statustool::Judge(f).exitCode, c.running ? 0 : 1);
  }
}

}  // namespace
