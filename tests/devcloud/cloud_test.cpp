/*
 * Feeds raw JSON frames to a devcloud::Cloud and checks what comes back on the connection and what
 * lands in the upload files. The fixture attaches one enrolled device; a test passes the id from
 * Attach to OnFrame, then reads the answer from the recording peer or the upload from the state
 * folder. Both clocks are injected: a steady one that moves only when a test advances it, and a
 * fixed system one that stamps uploads. The cloud works on the fixture's own directory and device
 * store, so a change made through those shows in later answers.
 */
#include "devcloud/cloud.hpp"

#include <gtest/gtest.h>

#include "crypto/keys.hpp"
#include "fixture.hpp"
#include "protocol/message.hpp"

namespace {

using namespace std::chrono_literals;

struct FakePeer : devcloud_test::FakePeer {
  // Records a failure and returns an empty message when nothing was sent, so back() is never
  // called on an empty vector.
  protocol::Message Last() const {
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? protocol::Message{} : *protocol::DecodeMessage(sent.back());
  }
};

class CloudTest : public ::testing::Test {
 protected:
  // The device record and the directory file must be on disk first: Find and Load read them from
  // the state folder. 1000 is the PBKDF2 iteration count, the lowest that ParsePBKDF2Meta accepts.
  // The lambda reads now on each call, which is how a later now += 31s reaches the cloud.
  CloudTest() {
    state.Enroll(state.Device("staged"));
    state.WriteDirectory(R"({"tenant":"acme","users":[{"id":"u-1","username":"alice","password":"pa55-alice"}]})");
    directory = std::move(*devcloud::Directory::Load(state.layout.Directory(), 1000));
    cloud = std::make_unique<devcloud::Cloud>(*directory, devices, uploads, [this] { return now; });
    id = cloud->Attach(*devices.Find(state.uuid), peer);
  }

  // Declaration order matters. state comes before devices and uploads, which are built from its
  // layout, and cloud comes after the objects it is given, so it is destroyed before them.
  devcloud_test::StateFixture state;
  std::unique_ptr<devcloud::Directory> directory;
  devcloud::DeviceStore devices{state.layout};
  // This instant is 2023-11-14T22:13:20.123Z, the time expected in the upload lines below.
  devcloud::UploadRecorder uploads{state.layout, [] { return std::chrono::system_clock::time_point(1700000000123ms); }};
  std::chrono::steady_clock::time_point now{};
  std::unique_ptr<devcloud::Cloud> cloud;
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
  uint64_t id = 0;
};

TEST_F(CloudTest, MasterKeyAnswerOpensWithTheDeviceKey) {
  cloud->OnFrame(id, R"({"channel":"deviceMetaKey","data":{}})");
  protocol::Message m = peer->Last();
  EXPECT_EQ(m.Channel, "deviceMetaKey");
  auto reply = core::json::Decode<protocol::DeviceMetaKeyMessage>(m.Data.text);
  ASSERT_TRUE(reply);
  auto blob = signature::Base64Decode(reply->Key);
  ASSERT_TRUE(blob);
  // The encrypted form is 28 bytes longer than the plain key: 32 bytes become 60 before Base64.
  EXPECT_EQ(blob->size(), state.masterKey.size() + 28);
  auto plain = crypto::Decrypt(*blob, crypto::AsBytes(state.deviceKey));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), state.masterKey);
}

TEST_F(CloudTest, StatusAnswerFollowsTheStoredStatus) {
  cloud->OnFrame(id, R"({"channel":"deviceStatus","data":{}})");
  EXPECT_EQ(peer->Last().Data.text, R"({"status":"staged"})");
  // The device is not attached again after this change, so the second answer cannot come from the
  // record handed to Attach.
  ASSERT_TRUE(devices.SetStatus(state.uuid, "updated"));
  cloud->OnFrame(id, R"({"channel":"deviceStatus","data":{}})");
  EXPECT_EQ(peer->Last().Data.text, R"({"status":"updated"})");
  EXPECT_EQ(devices.Find(state.uuid)->master_key_b64, state.Device().master_key_b64);  // the rest of the file stays
}

TEST_F(CloudTest, SilenceDropsAnswersButKeepsUploadsUntilItEnds) {
  const std::string query = R"({"channel":"user","data":{"users":[{"id":"ALICE","version":0}],"idType":"Username"}})";
  cloud->SilenceFor(30s);
  cloud->OnFrame(id, query);
  cloud->OnFrame(id, R"({"channel":"deviceStatus","data":{}})");
  cloud->OnFrame(id, R"({"channel":"log","data":[{"level":"info","timestamp":1,"actor":"system","event":"x"}]})");
  EXPECT_TRUE(peer->sent.empty());
  EXPECT_NE(fakes::ReadText(state.layout.Upload(state.uuid, "log")).find(R"("event":"x")"), std::string::npos);

  // The silence began at 0s and lasts 30s, so 31s is past its end.
  now += 31s;
  cloud->OnFrame(id, query);
  // Exactly one frame: the answers dropped during the silence are not queued and sent afterwards.
  ASSERT_EQ(peer->sent.size(), 1u);
  auto answer = core::json::Decode<protocol::UserInfos>(peer->Last().Data.text);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->Users->size(), 1u);
  EXPECT_EQ(answer->Users->at(0).UserID, "u-1");
  EXPECT_EQ(answer->IDType, "Username");
}

TEST_F(CloudTest, ACutAnswerGoesOutHalfWrittenOnceOnItsChannelOnly) {
  const std::string query = R"({"channel":"user","data":{"users":[{"id":"ALICE","version":0}],"idType":"Username"}})";
  cloud->CutNextAnswer("user");
  // An answer on another channel goes out whole and does not use up the pending cut.
  cloud->OnFrame(id, R"({"channel":"deviceStatus","data":{}})");
  EXPECT_EQ(peer->sent.size(), 1u);
  EXPECT_TRUE(peer->cut.empty());

  cloud->OnFrame(id, query);
  ASSERT_EQ(peer->cut.size(), 1u);
  EXPECT_EQ(peer->closed, 1);
  EXPECT_NE(peer->cut[0].find(R"("channel":"user")"), std::string::npos);

  // The fake peer only counts the close and never detaches, so the same id still gets answers. The
  // two whole frames are the status answer and this one.
  cloud->OnFrame(id, query);
  EXPECT_EQ(peer->cut.size(), 1u);
  EXPECT_EQ(peer->sent.size(), 2u);
}

TEST_F(CloudTest, UploadsAreOneJsonLineEachPerChannel) {
  // The line breaks inside data must not reach the file, or one upload would span several lines.
  cloud->OnFrame(id, "{\"channel\":\"systemInfo\",\"data\":{\n  \"hostname\": \"pc-1\"\n}}");
  cloud->OnFrame(id, R"({"channel":"systemInfo","data":{"hostname":"pc-2"}})");
  cloud->OnFrame(id, R"({"channel":"deviceLog","data":{"file":"service.log","logs":["a","b"]}})");
  // A channel that is not recorded creates no file, and neither it nor unparsable text draws an
  // answer.
  cloud->OnFrame(id, R"({"channel":"somethingElse","data":{}})");
  cloud->OnFrame(id, "not json");
  EXPECT_EQ(fakes::ReadText(state.layout.Upload(state.uuid, "systemInfo")),
            "{\"time\":\"2023-11-14T22:13:20.123Z\",\"channel\":\"systemInfo\",\"data\":{\"hostname\":\"pc-1\"}}\n"
            "{\"time\":\"2023-11-14T22:13:20.123Z\",\"channel\":\"systemInfo\",\"data\":{\"hostname\":\"pc-2\"}}\n");
  EXPECT_NE(fakes::ReadText(state.layout.Upload(state.uuid, "deviceLog")).find(R"("logs":["a","b"])"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(state.layout.Upload(state.uuid, "somethingElse")));
  EXPECT_TRUE(peer->sent.empty());
}

TEST_F(CloudTest, PushesReachTheAddressedDeviceOnly) {
  auto otherPeer = std::make_shared<FakePeer>();
  // This device is never enrolled on disk: Attach works from the record it is given.
  auto other = state.Device();
  other.uuid = "11111111-2222-3333-4444-555555555555";
  cloud->Attach(other, otherPeer);

  // The uuid is enrolled in upper case and addressed here in lower case, so the match must ignore
  // case. The result is the number of connections reached.
  auto sent = cloud->Push(std::string("4c4c4544-0042-3510-8052-b3c04f4a4b32"), "notifyDevice", R"({"action":"fullsync"})");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 1);
  EXPECT_EQ(peer->sent.back(), R"({"channel":"notifyDevice","data":{"action":"fullsync"}})");
  EXPECT_TRUE(otherPeer->sent.empty());

  // Without a uuid the push goes to both attached devices.
  EXPECT_EQ(*cloud->Push(std::nullopt, "groupChangedEvent", "{}"), 2);
  EXPECT_EQ(otherPeer->sent.size(), 1u);
  // Data that is not valid JSON fails the push instead of going out as a broken frame.
  EXPECT_FALSE(cloud->Push(std::nullopt, "error", "{broken"));

  EXPECT_EQ(cloud->Disconnect(other.uuid), 1);
  EXPECT_EQ(otherPeer->closed, 1);
  EXPECT_EQ(peer->closed, 0);
  cloud->Detach(id);
  // Addressing a device with no connection is a success that reached 0 peers, not an error.
  EXPECT_EQ(*cloud->Push(state.uuid, "notifyDevice", "{}"), 0);
}

TEST_F(CloudTest, TheLogShowsNoSecrets) {
  // Taken before SetPassword replaces them, so the salt and verifier searched for below are the
  // ones the user answer was built from.
  const auto alice = *directory->Find("alice");
  testing::internal::CaptureStdout();
  cloud->OnFrame(id, R"({"channel":"deviceMetaKey","data":{}})");
  cloud->OnFrame(id, R"({"channel":"user","data":{"users":[{"id":"u-1","version":0}],"idType":"ID"}})");
  ASSERT_TRUE(directory->SetPassword("alice", "fresh-pa55"));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(peer->sent.size(), 2u);
  auto key = core::json::Decode<protocol::DeviceMetaKeyMessage>(protocol::DecodeMessage(peer->sent[0])->Data.text);
  EXPECT_NE(out.find("alice"), std::string::npos) << out;  // the lines are there
  for (const std::string& secret : {key->Key, alice.srp_salt, alice.srp_verifier, std::string("fresh-pa55"),
                                    state.Device().master_key_b64, state.Device().device_key_b64}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
