// The agent with the development cloud, the enrolment tool and the sign-in client, each a real
// process in its own sandbox.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/keys.hpp"
#include "db/databases.hpp"
#include "sandbox.hpp"
#include "signature/base64.hpp"

namespace {

using e2e::Contains;
using e2e::AccountField;
using e2e::DirectoryUser;
using e2e::Sandbox;
using e2e::WaitFor;
using namespace std::chrono_literals;

// Input that does not decode fails the test but still returns an empty string, so callers who go
// on to search for the result must check that it is not empty.
std::string Decoded(const std::string& base64) {
  auto bytes = signature::Base64Decode(base64);
  EXPECT_TRUE(bytes) << base64;
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// The forms a key could take in a log line: its bytes, hexadecimal in either case, Base64.
std::vector<std::string> Encodings(const std::string& key) {
  std::string lower, upper;
  // Unsigned, so that a byte of 0x80 or more is not taken for a negative number: 0xAB becomes "ab"
  // and "AB".
  for (unsigned char c : key) {
    lower += fmt::format("{:02x}", c);
    upper += fmt::format("{:02X}", c);
  }
  return {key, lower, upper, signature::Base64Encode(key)};
}

const DirectoryUser kAlice{"u-alice", "alice", "alice-pw-7Hq", "Alice Archer", "Active", "administrator"};
// Disabled in the directory but given a valid password, so that a refusal can be told from one for
// a wrong password.
const DirectoryUser kDave{"u-dave", "dave", "dave-pw-3Zx", "Dave Disabled", "Disabled"};

// Follows one device from approval through accepted and refused sign-ins, then stops the agent and
// searches all logs for the secrets used on the way.
TEST(System, ApprovedDeviceReportsItselfAndSignsUsersIn) {
  Sandbox box;
  box.StartApproved({kAlice, kDave});

  ASSERT_TRUE(WaitFor([&] { return Contains(box.Uploads("systemInfo"), "Linux"); })) << box.AgentLog();
  EXPECT_TRUE(WaitFor([&] { return !box.Uploads("systemStatus").empty(); }));

  // In both refusals below the client's exit code is ten more than the code it prints: 13 for code
  // 3 and 18 for code 8.
  auto ok = box.SignIn("alice", kAlice.password);
  EXPECT_EQ(ok.rc, 0) << ok.out;
  auto wrong = box.SignIn("alice", "not-her-password");
  EXPECT_EQ(wrong.rc, 13) << wrong.out;
  EXPECT_TRUE(Contains(wrong.out, "code 3")) << wrong.out;
  auto disabled = box.SignIn("dave", kDave.password);
  EXPECT_EQ(disabled.rc, 18) << disabled.out;
  EXPECT_TRUE(Contains(disabled.out, "code 8")) << disabled.out;
  // The operator's log names each refused user and why.
  for (const char* line : {R"(msg="sign-in of \"alice\" refused: wrong password")",
                           R"(msg="sign-in of \"dave\" refused: user disabled")"}) {
    EXPECT_TRUE(WaitFor([&] { return Contains(box.AgentLog(), line); })) << line;
  }
  // The agent is stopped before the search, so its logs are complete and its database is no longer
  // in use when the test opens it.
  EXPECT_EQ(box.StopAgent(), 0);

  // Nothing secret of this run reached a log: passwords, salts, verifiers, and every key the
  // agent holds (device, master, random, and the device's private signing key) in any encoding.
  std::vector<std::string> secrets{kAlice.password, kDave.password};
  auto directory = nlohmann::json::parse(fakes::ReadText(box.Cloud() / "directory.json"));
  for (const auto& u : directory["users"]) {
    for (const char* k : {"srp_salt", "srp_verifier"}) {
      // Empty values are left out because an empty string is found in every text, which would fail
      // the search for no reason.
      if (u.contains(k) && u[k].is_string() && !u[k].get<std::string>().empty()) secrets.push_back(u[k]);
    }
  }
  // The cloud's own record of the device supplies the device and master keys, which unlock the
  // remaining two.
  auto device = nlohmann::json::parse(fakes::ReadText(box.Cloud() / "devices" / (box.Device() + ".json")));
  const auto deviceKey = Decoded(device["device_key_b64"].get<std::string>());
  const auto masterKey = Decoded(device["master_key_b64"].get<std::string>());
  // Ties the two sides together: the key taken from the cloud is the very one the agent keeps, so
  // searching for it means something.
  ASSERT_EQ(fakes::ReadText(box.D() / "k2"), deviceKey);
  // Opens the agent's database inside the test process through a shared instance.
  ASSERT_TRUE(db::RandomDb().InitWithPath((box.D() / "random.db").string()));
  auto randomBlob = db::RandomDb().RandomKeyByMaster();
  // Resets the shared databases as soon as the blob is copied, before an assertion can leave the
  // test, so that no later test finds this sandbox's file open.
  db::ResetDatabasesForTest();
  ASSERT_TRUE(randomBlob) << randomBlob.error().Message();
  // The random key is stored encrypted under the master key, and the private signing key under the
  // device key.
  auto randomKey = crypto::Decrypt(*randomBlob, crypto::AsBytes(masterKey));
  ASSERT_TRUE(randomKey) << randomKey.error().Message();
  const std::string privateBlob = fakes::ReadText(box.D() / "private.key");
  auto privateKey = crypto::Decrypt(crypto::AsBytes(privateBlob), crypto::AsBytes(deviceKey));
  ASSERT_TRUE(privateKey) << privateKey.error().Message();
  const std::string privateText(privateKey->begin(), privateKey->end());
  // The decrypted private key is itself Base64 text, so it is decoded once more to get the raw
  // bytes that Encodings expects.
  for (const auto& key : {deviceKey, masterKey, std::string(randomKey->begin(), randomKey->end()), Decoded(privateText)}) {
    ASSERT_FALSE(key.empty());
    for (auto& form : Encodings(key)) secrets.push_back(std::move(form));
  }
  // The stored text is searched for as it stands too, since encoding the raw bytes again need not
  // give the same characters.
  secrets.push_back(privateText);
  // The agent's own log and the captured output of the child processes.
  for (const auto& dir : {box.D() / "log", box.Root() / "logs"}) {
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
      if (!f.is_regular_file()) continue;
      const std::string text = fakes::ReadText(f.path());
      for (const auto& s : secrets) EXPECT_FALSE(Contains(text, s)) << f.path() << " holds a secret";
    }
  }
}

TEST(System, SilentCloudSignsInFromTheLocalDatabases) {
  Sandbox box;
  box.AddLocalAccount("alice", 1000, "alice (local)", "users");
  box.StartApproved({kAlice});
  // Adoption means the directory record reached both databases.
  ASSERT_TRUE(WaitFor([&] { return Contains(box.AccountLine("passwd", "alice"), "Alice Archer"); })) << box.AgentLog();

  // The silence far outlasts the one second that Enroll sets as the login timeout, so the agent
  // has to give up on the directory and answer from its databases.
  auto silence = box.Admin({"silence", "--seconds", "120"});
  ASSERT_EQ(silence.rc, 0) << silence.out;
  auto r = box.SignIn("alice", kAlice.password);
  EXPECT_EQ(r.rc, 0) << r.out;
  // The log line proves the route: a success alone could also have come from the cloud.
  EXPECT_TRUE(Contains(box.AgentLog(), "fallback to get db user data"));
}

TEST(System, DirectoryRenameMovesALocalAccountOutOfTheWay) {
  Sandbox box;
  // The directory's alice will take the name alicia, which already belongs to an unrelated local
  // account with uid 1001.
  box.AddLocalAccount("alice", 1000, "alice (local)", "users");
  box.AddLocalAccount("alicia", 1001, "someone else", "users");
  box.StartApproved({kAlice});
  ASSERT_TRUE(WaitFor([&] { return Contains(box.AccountLine("passwd", "alice"), "Alice Archer"); })) << box.AgentLog();

  // The rename changes the directory; the user-changed command after it is what tells the agent,
  // under the new name.
  ASSERT_EQ(box.Admin({"rename-user", "--user", "alice", "--to", "alicia"}).rc, 0);
  ASSERT_EQ(box.Admin({"user-changed", "--user", "alicia"}).rc, 0);
  ASSERT_TRUE(WaitFor([&] {
    // The uids show who is who: 1001 keeps its account but moves to alicia-1, and 1000, once
    // alice, is now alicia.
    return Contains(box.AccountLine("passwd", "alicia-1"), ":1001:") &&
           Contains(box.AccountLine("passwd", "alicia"), ":1000:");
  })) << box.AgentLog();
  // The exact name match makes this an empty string only if no account is called alice any more.
  EXPECT_EQ(box.AccountLine("passwd", "alice"), "");
}

TEST(System, ForbiddenUserIsDisabledAndRefused) {
  Sandbox box;
  box.AddLocalAccount("alice", 1000, "alice (local)", "users");
  box.StartApproved({kAlice});
  ASSERT_TRUE(WaitFor([&] { return Contains(box.AccountLine("passwd", "alice"), "Alice Archer"); })) << box.AgentLog();

  ASSERT_EQ(box.Admin({"forbid-user", "--user", "alice"}).rc, 0);
  ASSERT_EQ(box.Admin({"user-changed", "--user", "alice"}).rc, 0);
  // Disabled: the account expires (the eighth shadow field is set).
  ASSERT_TRUE(WaitFor([&] { return !AccountField(box.AccountLine("shadow", "alice"), 7).empty(); }))
      << box.AccountLine("shadow", "alice");
  // The password is right, so the refusal comes from the ban; 15 differs from the 13 of a wrong
  // password and the 18 of a disabled user.
  auto r = box.SignIn("alice", kAlice.password);
  EXPECT_EQ(r.rc, 15) << r.out;
}

TEST(System, JournalSurvivesARestartWhileTheCloudIsDownAndIsUploadedLater) {
  Sandbox box;
  box.AddLocalAccount("alice", 1000, "alice (local)", "users");
  box.StartApproved({kAlice});
  ASSERT_TRUE(WaitFor([&] { return Contains(box.AccountLine("passwd", "alice"), "Alice Archer"); })) << box.AgentLog();

  box.StopCloud();
  // The status command failing shows that the agent has noticed the loss, so the next sign-in is
  // not sent to the cloud.
  ASSERT_TRUE(WaitFor([&] { return box.Cred({"status"}).rc != 0; }));
  auto wrong = box.SignIn("alice", "not-her-password");  // checked against the local databases
  EXPECT_EQ(wrong.rc, 13) << wrong.out;
  // Stopped while the cloud is still down, so the failed sign-in can reach the cloud later only if
  // it was kept on disk.
  EXPECT_EQ(box.StopAgent(), 0);

  // The agent starts before the cloud does and has to connect by itself once the old port answers
  // again.
  box.StartAgent();
  box.ServeCloud();
  ASSERT_TRUE(WaitFor([&] { return box.Cred({"status"}).rc == 0; })) << box.AgentLog();
  EXPECT_EQ(box.SignIn("alice", kAlice.password).rc, 0);
  // The failure belongs to the attempt made before the restart, the success on the last line to
  // the one after it.
  ASSERT_TRUE(WaitFor([&] { return Contains(box.Uploads("log"), "alice has failed to sign in to"); }, 120s))
      << box.Uploads("log");
  EXPECT_TRUE(WaitFor([&] { return Contains(box.Uploads("log"), "alice has signed in to"); }, 120s));
}

}  // namespace

namespace {

TEST(System, RemovedDeviceStopsReconnectingAndHandsBackTheAdministrators) {
  // A device can be removed in two ways, by an error code or by a status change, and both must end
  // alike. Each pass has a sandbox of its own, because a removed device cannot be used again.
  for (const bool byErrorCode : {true, false}) {
    SCOPED_TRACE(byErrorCode ? "error code 4" : "console-removed");
    Sandbox box;
    box.AddLocalAccount("carol", 1002, "Carol Clark", "sudo");
    // An expiry of day 1 after the epoch lies long in the past, so carol, the only member of sudo,
    // starts out disabled.
    ASSERT_EQ(box.Run({"/usr/sbin/usermod", "--prefix", (box.Root() / "accounts").string(), "-e", "1", "carol"}).rc, 0);
    // The one directory user is disabled and has no administrator privilege, so carol is the only
    // administrator who could be handed the machine.
    box.StartApproved({kDave});

    auto r = byErrorCode ? box.Admin({"error", "--code", "4"})
                         : box.Admin({"set-status", "--device", box.Device(), "--status", "console-removed", "--notify",
                                      "remove"});
    ASSERT_EQ(r.rc, 0) << r.out;
    // The last disabled administrator is enabled again so the machine stays usable.
    ASSERT_TRUE(WaitFor([&] { return AccountField(box.AccountLine("shadow", "carol"), 7).empty(); }))
        << box.AccountLine("shadow", "carol") << box.AgentLog();
    ASSERT_TRUE(WaitFor([&] { return Contains(box.AgentLog(), "deviceStatus go into"); })) << box.AgentLog();
    // No session comes back after the removal, so the status command fails.
    EXPECT_TRUE(WaitFor([&] { return box.Cred({"status"}).rc != 0; }));
  }
}

TEST(System, UpgradeOfferDownloadsChecksAndStartsTheInstaller) {
  Sandbox box;
  box.StartApproved({kDave});
  const std::string package = "agent-package-bytes\n";
  fakes::WriteText(box.Cloud() / "packages" / "agent.deb", package);
  // The command set up below runs under sh -c, where the first argument after the script is $0,
  // here the package path. It copies the package into this file and then appends the path.
  const auto marker = box.Root() / "installer-ran";
  // A recording stand-in for the package tool: it gets the package path as its last argument.
  fakes::WriteText(box.D() / "installer_command",
                   R"(["/bin/sh","-c","cat \"$0\" > )" + marker.string() + R"( && echo \"$0\" >> )" + marker.string() +
                       R"("])");

  auto r = box.Admin({"upgrade", "--build-number", "00204", "--package", "agent.deb"});
  ASSERT_EQ(r.rc, 0) << r.out;
  // The path is written last, so once it shows, the package's bytes are already in the file.
  ASSERT_TRUE(WaitFor([&] { return Contains(fakes::ReadText(marker), "installers/"); })) << box.AgentLog();
  // The marker also holds the path, so only its first 20 bytes, the length of the package, are
  // compared.
  EXPECT_EQ(fakes::ReadText(marker).substr(0, package.size()), package);
}

TEST(System, AnErrorIsFollowedByALogReport) {
  Sandbox box;
  box.StartApproved({kDave});
  // The client itself exits with 0; the outcome shows only in what the agent uploads afterwards.
  // The process id is a distinctive number to search for.
  auto r = box.Cred({"check-login", "--pid", "4242"});
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_TRUE(WaitFor([&] { return Contains(box.Uploads("deviceLog"), "ProcessId=4242"); }, 90s)) << box.AgentLog();
}

}  // namespace
