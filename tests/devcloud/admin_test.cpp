/*
 * Calls the admin API's request handler directly, with no network in between, and checks both its
 * answers and their effects. User edits are verified in the directory object the API was given.
 * Pushes are verified through a fake peer attached as the enrolled device, which keeps the
 * messages sent to it. The expected status codes are 401 for a bad token, 404 for an unknown
 * action and 400 for a request that cannot be carried out.
 */
#include "devcloud/admin.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "protocol/message.hpp"

namespace {

using devcloud_test::FakePeer;

class AdminTest : public ::testing::Test {
 protected:
  // The order matters: the directory file must be written before it is loaded, and the cloud and
  // API are built on the loaded directory. The peer is attached last, under the enrolled device's
  // ID, so pushes have somewhere to go.
  AdminTest() {
    state.Enroll(state.Device("staged"));
    state.WriteDirectory(R"({"tenant":"acme","users":[{"id":"u-1","username":"alice","password":"pa55-alice"}]})");
    directory = std::move(*devcloud::Directory::Load(state.layout.Directory(), 1000));
    cloud = std::make_unique<devcloud::Cloud>(*directory, devices, uploads);
    api = std::make_unique<devcloud::AdminApi>(*cloud, *directory, devices, state.layout, "t0ken");
    api->SetFilesPort(8445);
    cloud->Attach(*devices.Find(state.uuid), peer);
  }

  devcloud::AdminResponse Post(std::string_view path, std::string_view body) {
    return api->Handle("POST", path, "Bearer t0ken", body);
  }
  // The parse result is used unchecked, so call this only on an answer known to hold JSON.
  core::json::Json Json(const devcloud::AdminResponse& r) { return *core::json::Parse(r.body); }

  // The stores below are built from this object's layout, so it must stay the first member. The
  // cloud and API come after the objects they are given and are therefore destroyed before them.
  devcloud_test::StateFixture state;
  std::unique_ptr<devcloud::Directory> directory;
  devcloud::DeviceStore devices{state.layout};
  devcloud::UploadRecorder uploads{state.layout};
  std::unique_ptr<devcloud::Cloud> cloud;
  std::unique_ptr<devcloud::AdminApi> api;
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
};

TEST_F(AdminTest, EveryRequestNeedsTheToken) {
  // Near misses of the right header: a missing scheme, the wrong scheme, one letter in another
  // case and a trailing space. The comparison has to be exact.
  for (std::string_view auth : {"", "Bearer", "Bearer t0keN", "Bearer t0ken ", "t0ken", "Basic t0ken"}) {
    auto r = api->Handle("POST", "/v1/users/delete", auth, R"({"user":"alice"})");
    EXPECT_EQ(r.status, 401) << auth;
  }
  // Each refused request asked to delete alice, so her presence shows that none of them was
  // carried out.
  EXPECT_TRUE(directory->Find("alice"));
  EXPECT_EQ(api->Handle("GET", "/v1/status", "Bearer t0ken", "").status, 200);
}

TEST_F(AdminTest, UserEditsReachTheDirectoryWithoutSecretsInAnswers) {
  testing::internal::CaptureStdout();
  auto added = Post("/v1/users/add", R"({"username":"bob","password":"b0b-secret","privilege":"administrator"})");
  auto pw = Post("/v1/users/password", R"({"user":"alice","password":"n3w-secret"})");
  auto list = api->Handle("GET", "/v1/users", "Bearer t0ken", "");
  // Capturing ends before the first assertion, so a failure there cannot leave standard output
  // redirected for later tests.
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_EQ(pw.status, 200) << pw.body;
  ASSERT_EQ(list.status, 200);
  for (const auto* r : {&added, &pw, &list}) {
    for (std::string_view secret : {"b0b-secret", "n3w-secret", "srp_verifier", "srp_salt"}) {
      EXPECT_EQ(r->body.find(secret), std::string::npos) << r->body;
    }
  }
  for (std::string_view secret : {"b0b-secret", "n3w-secret"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(Json(list)["users"].size(), 2u);
  EXPECT_EQ(directory->Find("bob")->privilege, "administrator");

  EXPECT_EQ(Post("/v1/users/set", R"({"user":"bob","status":"Disabled","forbidden":true})").status, 200);
  auto bob = directory->Find("bob");
  EXPECT_EQ(bob->status, "Disabled");
  EXPECT_TRUE(bob->forbidden);
  EXPECT_EQ(bob->privilege, "administrator");  // absent fields stay
  EXPECT_EQ(Post("/v1/users/rename", R"({"user":"bob","username":"robert"})").status, 200);
  // Renaming to ALICE is refused because alice still exists and names clash in any case.
  EXPECT_EQ(Post("/v1/users/rename", R"({"user":"robert","username":"ALICE"})").status, 400);
  EXPECT_EQ(Post("/v1/users/delete", R"({"user":"robert"})").status, 200);
  // The same deletion fails the second time, since the user is already gone.
  EXPECT_EQ(Post("/v1/users/delete", R"({"user":"robert"})").status, 400);
  EXPECT_EQ(Post("/v1/users/frobnicate", R"({"user":"alice"})").status, 404);
  EXPECT_EQ(Post("/v1/users/add", "not json").status, 400);
}

TEST_F(AdminTest, PushesBuildTheCloudRecords) {
  ASSERT_EQ(Post("/v1/push/user-changed", R"({"user":"alice"})").status, 200);
  // The peer's last message is the one just pushed, so each check has to follow its own push.
  // Decoding takes two steps: first the envelope with its channel, then the JSON text held in its
  // data.
  auto m = *protocol::DecodeMessage(peer->sent.back());
  EXPECT_EQ(m.Channel, "userChangedEvent");
  auto change = *core::json::Decode<protocol::UserChangeMessage>(m.Data.text);
  EXPECT_EQ(change.UserID, "u-1");
  EXPECT_EQ(change.Username, "alice");

  ASSERT_EQ(Post("/v1/push/error", R"({"code":3,"device":"4C4C4544-0042-3510-8052-B3C04F4A4B32"})").status, 200);
  EXPECT_EQ(core::json::Decode<protocol::ErrorMessage>(protocol::DecodeMessage(peer->sent.back())->Data.text)->Code, 3);
  // A push to a device that is not connected is still answered with JSON, and the count of 0 is
  // what tells the caller that nobody received it.
  EXPECT_EQ(Json(Post("/v1/push/notify", R"({"action":"approve","device":"someone-else"})"))["sent"], 0);
  EXPECT_EQ(Post("/v1/push/error", R"({})").status, 400);

  // An offered package: the URL points at the file server and the checksum is its MD5.
  fakes::WriteText(state.layout.Packages() / "agent-204.deb", "package bytes");
  // The build number is passed on as text, so its leading zeros survive. The port in the expected
  // URL is the 8445 set in the fixture.
  ASSERT_EQ(Post("/v1/push/upgrade", R"({"build_number":"00204","package":"agent-204.deb"})").status, 200);
  auto offer = *core::json::Decode<protocol::DeviceUpgrade>(protocol::DecodeMessage(peer->sent.back())->Data.text);
  EXPECT_EQ(offer.BuildNumber, "00204");
  EXPECT_EQ(offer.Url, "http://127.0.0.1:8445/packages/agent-204.deb");
  EXPECT_EQ(offer.Checksum, "92b5ee36dd2ec180e12bf3344f9cf676");
  // A package name that leads out of the packages folder is refused.
  EXPECT_EQ(Post("/v1/push/upgrade", R"({"build_number":"1","package":"../directory.json"})").status, 400);

  // A raw push reaches the peer with exactly the text that was posted as the body.
  ASSERT_EQ(Post("/v1/push/raw", R"({"channel":"command","data":{"script":"x"}})").status, 200);
  EXPECT_EQ(peer->sent.back(), R"({"channel":"command","data":{"script":"x"}})");

  // The device ID is in lower case here and in upper case in the error push above, and both find
  // the device. One request does two things: it stores the new status and sends the notification.
  ASSERT_EQ(Post("/v1/devices/status", R"({"device":"4c4c4544-0042-3510-8052-b3c04f4a4b32","status":"updated","notify":"approve"})").status, 200);
  EXPECT_EQ(devices.Find(state.uuid)->status, "updated");
  EXPECT_EQ(peer->sent.back(), R"({"channel":"notifyDevice","data":{"action":"approve"}})");
}

}  // namespace
