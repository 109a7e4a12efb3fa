// orbix-status against a real agent process and the development cloud: healthy, the cloud
// gone, no agent, a removed device, no data folder; its JSON parses and names the text's fields.
#include <gtest/gtest.h>

#include <set>

#include "core/json.hpp"
#include "e2e/sandbox.hpp"
#include "ipc/channel.hpp"
#include "platform/local_socket.hpp"

namespace e2e {
namespace {

const DirectoryUser kAlice{"u-alice", "alice", "alice-pw-7Hq", "Alice Archer", "Active", "administrator"};
// An odd but legal name with a full name holding a comma.
const DirectoryUser kRay{"u-ray", "ray.o-neill_2", "ray-pw-9Kd", "O'Neill, Ray", "Active", "general"};

using Json = core::json::Json;

// The two exit codes start out different, so a Status that was never filled in cannot pass for one
// whose forms agree.
struct Status {
  int rc = -1;  // of the text form; the JSON form's must agree
  int jsonRc = -2;
  std::string text;
  Json json;
};

// Runs the tool twice, so the two forms come from separate moments and can differ while the
// agent's state is changing. Callers that expect a change therefore poll until both exit codes
// fit.
Status RunStatus(Sandbox& box, std::vector<std::string> extra = {}) {
  Status s;
  std::vector<std::string> argv{STATUS_PATH};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto text = box.Run(argv, std::nullopt, 30s);
  argv.push_back("--json");
  auto json = box.Run(argv, std::nullopt, 30s);
  s.rc = text.rc;
  s.jsonRc = json.rc;
  s.text = text.out;
  // Parsing without exceptions: bad output becomes a discarded value, reported on the next line
  // with the text that caused it.
  s.json = Json::parse(json.out, nullptr, false);
  EXPECT_FALSE(s.json.is_discarded()) << json.out;
  return s;
}

// Output that is not an object cannot be indexed by key, so the text form stands in for it. The
// object is const, so the lookup cannot add a missing key: "problems" has to be there.
std::string Problems(const Status& s) { return s.json.is_object() ? s.json["problems"].dump() : s.text; }

// Every JSON key is a field of the text, and the text has no other.
void ExpectSameFields(const Status& s) {
  // Sets, so neither the order of the fields nor a repeated one matters.
  std::set<std::string> jsonKeys, textKeys;
  for (const auto& [k, v] : s.json.items()) jsonKeys.insert(k);
  std::size_t at = 0;
  while (at < s.text.size()) {
    const auto end = s.text.find('\n', at);
    const std::string line = s.text.substr(at, end - at);
    // A field is the first word of a line that is not indented: "tenant e2e-tenant" gives
    // "tenant". Indented lines belong to the field above them and are skipped.
    if (!line.empty() && line[0] != ' ') textKeys.insert(line.substr(0, line.find(' ')));
    // A last line without a newline ends the loop here.
    at = end == std::string::npos ? s.text.size() : end + 1;
  }
  EXPECT_EQ(jsonKeys, textKeys) << s.text;
}

TEST(StatusTool, HealthyThenTheCloudGoneThenNoAgent) {
  Sandbox box;
  // Both local accounts exist before the agent starts, with full names that differ from the
  // directory's, so a change in the passwd file shows that the directory's record was applied.
  box.AddLocalAccount("alice", 1000, "alice (local)", "users");
  box.AddLocalAccount("ray.o-neill_2", 1001, "Ray", "users");
  box.StartCloud({kAlice, kRay});
  box.Enroll();
  // A short period makes the agent rewrite its snapshot often enough for the polling below to see
  // new state.
  fakes::WriteText(box.D() / "status_refresh_period", "2");
  // Read back further down as 4, which shows that the tool reports the configured limit.
  fakes::WriteText(box.D() / "offline_failed_login_attempts", "4");
  box.StartAgent();
  ASSERT_EQ(box.Admin({"set-status", "--device", box.Device(), "--status", "updated", "--notify", "approve"}).rc, 0);
  ASSERT_TRUE(WaitFor([&] { return Contains(box.AccountLine("passwd", "alice"), "Alice Archer"); })) << box.AgentLog();
  ASSERT_EQ(box.SignIn("alice", kAlice.password).rc, 0);

  // Healthy once the snapshot shows the sign-in.
  Status s;
  // The exit codes alone are not enough: the tool can already report a healthy agent while the
  // snapshot is older than alice's sign-in, so her last_sign_in must have become a string too.
  ASSERT_TRUE(WaitFor([&] {
    s = RunStatus(box);
    if (s.rc != 0 || s.jsonRc != 0 || !s.json.is_object()) return false;
    for (const auto& u : s.json["users"])
      if (u["name"] == "alice" && u["last_sign_in"].is_string()) return true;
    return false;
  }))
      << s.text << box.AgentLog();
  ExpectSameFields(s);
  const Json& j = s.json;
  EXPECT_EQ(j["health"], "healthy");
  EXPECT_EQ(j["agent_running"], true);
  EXPECT_EQ(j["device_status"], "approved");
  EXPECT_EQ(j["tenant"], Sandbox::kTenant);
  EXPECT_EQ(j["host"], "127.0.0.1:" + std::to_string(box.Port()));
  EXPECT_EQ(j["cloud_session_up"], true);
  EXPECT_TRUE(j["cloud_session_since"].is_string());
  EXPECT_EQ(j["master_key_held"], true);
  EXPECT_EQ(j["verifier_db_ready"], true);
  EXPECT_TRUE(j["last_sync"].is_string());
  EXPECT_TRUE(j["journal_waiting"].is_number_integer());
  EXPECT_EQ(j["offline_credentials_expiration"], 0);
  EXPECT_EQ(j["offline_failed_login_attempts"], 4);
  EXPECT_EQ(j["offline_failed_login_delay"], 5);
  EXPECT_EQ(j["problems"], Json::array());
  // Compared as a whole map, so an extra user fails as well as a missing one, and the name with a
  // dot, a hyphen and an underscore has to come through unchanged.
  std::map<std::string, std::string> users;
  for (const auto& u : j["users"]) users[u["name"]] = u["status"];
  EXPECT_EQ(users, (std::map<std::string, std::string>{{"alice", "Active"}, {"ray.o-neill_2", "Active"}}));
  // Nothing secret, in either form.
  for (const std::string& secret : {kAlice.password, std::string("Verifier"), std::string("salt")}) {
    EXPECT_FALSE(Contains(s.text, secret)) << secret;
    EXPECT_FALSE(Contains(j.dump(), secret)) << secret;
  }
  // Three fields are name, status and last_sign_in; the exact size catches anything further about
  // a user that finds its way into the output.
  for (const auto& u : j["users"]) EXPECT_EQ(u.size(), 3u) << u.dump();

  box.StopCloud();
  // The agent still runs, so the exit code of 1 comes from the lost session alone, as the two
  // checks after the wait confirm.
  ASSERT_TRUE(WaitFor([&] {
    s = RunStatus(box);
    return s.rc == 1 && s.jsonRc == 1 && Contains(Problems(s), "no cloud session since");
  }))
      << s.text;
  EXPECT_EQ(s.json["cloud_session_up"], false);
  EXPECT_EQ(s.json["agent_running"], true);
  // A client that speaks no protocol makes the agent log an error; the tool shows it.
  {
    auto pipe = platform::DialLocal(box.Root() / "run/velkorn-service");
    ASSERT_TRUE(pipe) << pipe.error().Message();
    // The delimiter completes the message, so the agent takes it as a whole request and fails on
    // its content.
    const std::string_view parts[] = {"no json here", ipc::kDelimiter};
    ASSERT_TRUE((*pipe)->Write(parts));
    // Closes only the sending side; the agent's reply can still be read.
    ASSERT_TRUE((*pipe)->CloseWrite());
    char buf[512];
    // Drains whatever the agent answers until it closes the connection or a read fails, so the
    // pipe is not dropped while the request is being handled.
    for (auto n = (*pipe)->Read(buf); n && *n > 0; n = (*pipe)->Read(buf)) {
    }
  }
  ASSERT_TRUE(WaitFor([&] {
    s = RunStatus(box);
    return Contains(s.json["recent_errors"].dump(), "Fail to parse request");
  }))
      << s.text;
  EXPECT_TRUE(Contains(s.text, "Fail to parse request")) << s.text;

  EXPECT_EQ(box.StopAgent(), 0);
  // The snapshot file outlives the agent, so the tool has to notice for itself that no agent is
  // running.
  s = RunStatus(box);
  EXPECT_EQ(s.rc, 1) << s.text;
  EXPECT_EQ(s.jsonRc, 1);
  EXPECT_EQ(s.json["agent_running"], false);
  EXPECT_TRUE(Contains(Problems(s), "the agent is not running")) << s.text;
}

TEST(StatusTool, ARemovedDeviceAndAMissingDataFolder) {
  Sandbox box;
  box.StartCloud({kAlice});
  box.Enroll();
  // No periodic rewrite within the test: only the state changes the agent reports write.
  fakes::WriteText(box.D() / "status_refresh_period", "3600");
  box.StartAgent();
  ASSERT_EQ(box.Admin({"set-status", "--device", box.Device(), "--status", "updated", "--notify", "approve"}).rc, 0);
  Status s;
  // Healthy first, so that the exit code of 2 below can only come from the removal.
  ASSERT_TRUE(WaitFor([&] {
    s = RunStatus(box);
    return s.rc == 0 && s.jsonRc == 0;
  }))
      << s.text;
  ASSERT_EQ(
      box.Admin({"set-status", "--device", box.Device(), "--status", "console-removed", "--notify", "remove"}).rc, 0);
  // Waits for the agent to record the removal; the cases below run the tool once each, without
  // polling.
  ASSERT_TRUE(WaitFor([&] { return fakes::ReadText(box.D() / "device_status") == "removed"; })) << box.AgentLog();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int rc;
    const char* problem;
  } cases[] = {
      {"removed", {}, 2, "removed from the directory"},
      {"removed, named folder", {"--data-dir", box.D().string()}, 2, "removed from the directory"},
      {"no data folder", {"--data-dir", (box.Root() / "nowhere").string()}, 1, "does not exist"},
  };
  // The first two cases must agree: one finds the folder through the sandbox's environment, the
  // other is given the same folder by name. A removed device exits with 2, a missing folder with
  // 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s = RunStatus(box, c.args);
    EXPECT_EQ(s.rc, c.rc) << s.text;
    EXPECT_EQ(s.jsonRc, c.rc);
    EXPECT_TRUE(Contains(Problems(s), c.problem)) << s.text;
    // The fields stay the same in the failing states too, even without a data folder.
    ExpectSameFields(s);
  }
}

}  // namespace
}  // namespace e2e
