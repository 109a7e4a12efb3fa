/*
 * Pins the exact JSON text that records and messages encode to, and how received frames are read
 * back. Encoding checks compare whole strings, so key spelling, key order and escaping all count.
 * Decoding has two steps: DecodeMessage splits a frame into a channel name and the raw text of its
 * data, then core::json::Decode turns that text into the record type the caller picks. The last
 * test joins both directions, and the tests share no state.
 */
#include <gtest/gtest.h>

#include "protocol/message.hpp"
#include "protocol/records.hpp"

namespace {

using protocol::DecodeMessage;
using protocol::MakeMessage;
namespace channel = protocol::channel;

TEST(ProtocolEncoding, UserQueryListsUsersBeforeIdType) {
  protocol::GetUsers q;
  q.Users = {{.ID = "u-1", .Version = 7}};
  q.IDType = protocol::kIDTypeID;
  EXPECT_EQ(core::json::Encode(q), R"({"users":[{"id":"u-1","version":7}],"idType":"ID"})");
  EXPECT_EQ(MakeMessage(channel::kUser, q),
            R"({"channel":"user","data":{"users":[{"id":"u-1","version":7}],"idType":"ID"}})");
}

// A request with no fields still sends its data key, holding {} rather than null or nothing.
TEST(ProtocolEncoding, RequestsWithoutFieldsCarryAnEmptyObject) {
  EXPECT_EQ(MakeMessage(channel::kDeviceStatus, protocol::GetDeviceStatus{}),
            R"({"channel":"deviceStatus","data":{}})");
  EXPECT_EQ(MakeMessage(channel::kDeviceMetaKey, protocol::GetDeviceMetaKey{}),
            R"({"channel":"deviceMetaKey","data":{}})");
}

TEST(ProtocolEncoding, MarkupCharactersAreEscapedInPayloadAndEnvelope) {
  std::vector<protocol::ActivityMessage> batch = {
      {.Level = "info", .Timestamp = 1700000000, .Actor = "<admin>", .Event = "a&b"}};
  EXPECT_EQ(MakeMessage(channel::kLog, batch),
            R"({"channel":"log","data":[{"level":"info","timestamp":1700000000,"actor":"\u003cadmin\u003e",)"
            R"("event":"a\u0026b"}]})");
}

TEST(ProtocolEncoding, ListNeverFilledIsNullAndEmptyListIsEmptyArray) {
  protocol::DeviceLogMessage m{.File = "service.log"};
  EXPECT_EQ(core::json::Encode(m), R"({"file":"service.log","logs":null})");
  // emplace() with no arguments gives the optional an empty list, which moves the output from null
  // to []; the two states stay distinct on the wire.
  m.Logs.emplace();
  EXPECT_EQ(core::json::Encode(m), R"({"file":"service.log","logs":[]})");
}

// Key spellings and order are the contract with the cloud; every field is written even when empty.
TEST(ProtocolEncoding, EveryRecordWritesAllItsKeysInOrder) {
  // Each record is encoded while the table is built, so records of unrelated types can share one
  // table of plain strings.
  struct Case {
    std::string encoded;
    const char* want;
  };
  // The records are default-built, so the table also fixes the empty form of each kind of field:
  // "" for text, 0 for numbers, false for flags and null for lists never filled. Adding, renaming
  // or reordering a field breaks its row. Note build_number, which has an underscore where other
  // multi-word keys here use camel case.
  const Case cases[] = {
      {core::json::Encode(protocol::UserInfo{}),
       R"({"id":"","username":"","displayName":"","hashType":"","hashMeta":"","srpVerifier":"","srpSalt":"",)"
       R"("userStatus":"","uid":0,"gid":0,"totpKey":"","privilege":"","version":0})"},
      {core::json::Encode(protocol::UserInfos{}), R"({"notFound":null,"forbidden":null,"users":null,"idType":""})"},
      {core::json::Encode(protocol::SystemInfo{}),
       R"({"platform":"","hostname":"","agentVersion":"","agentApiVersion":"","cpuBrand":"","cpuPhysicalCores":0,)"
       R"("cpuLogicalCores":0,"memory":0,"uuid":"","serialNumber":"","os":"","osVersion":"","arch":""})"},
      {core::json::Encode(protocol::SystemStatus{}),
       R"({"uptime":0,"storageTotal":0,"storageUsage":0,"diskEncrypted":false,"primaryIp":""})"},
      {core::json::Encode(protocol::DeviceUpgrade{}),
       R"({"major":"","minor":"","hotfix":"","build_number":"","url":"","checksum":""})"},
      {core::json::Encode(protocol::ErrorMessage{}), R"({"code":0,"message":"","timestamp":0})"},
      {core::json::Encode(protocol::CommandMessage{}), R"({"uuid":"","script":"","action":"","timestamp":0})"},
      {core::json::Encode(protocol::UserChangeMessage{}),
       R"({"id":"","username":"","event":"","meta":"","version":0})"},
      {core::json::Encode(protocol::GroupChangeMessage{}), R"({"event":"","meta":"","version":0})"},
      {core::json::Encode(protocol::DeviceMetaKeyMessage{}), R"({"key":""})"},
      {core::json::Encode(protocol::DeviceStatusMessage{}), R"({"status":""})"},
      {core::json::Encode(protocol::NotifyDeviceMessage{}), R"({"action":""})"},
      {core::json::Encode(protocol::WebsocketClientInfo{}), R"({"tenant":"","role":"","uuid":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.want);
}

TEST(ProtocolDecoding, UserAnswerMatchesKeysInAnyLetterCase) {
  // The unknown key "extra", nested object included, is skipped without failing the decode.
  auto infos = core::json::Decode<protocol::UserInfos>(
      R"({"NotFound":["ghost"],"FORBIDDEN":[],"Users":[{"ID":"u-1","UserName":"alice","DISPLAYNAME":"Alice A",)"
      R"("SrpVerifier":"ab12","srpsalt":"cd","UserStatus":"Active","UID":1001,"Gid":100,"TotpKey":"k",)"
      R"("Privilege":"administrator","Version":4,"extra":{"ignored":true}}],"IdType":"Username"})");
  ASSERT_TRUE(infos) << infos.error().Message();
  ASSERT_TRUE(infos->NotFound.has_value());
  EXPECT_EQ(*infos->NotFound, std::vector<std::string>{"ghost"});
  // "FORBIDDEN":[] must arrive as a list that is present but empty, not as an absent one.
  ASSERT_TRUE(infos->Forbidden.has_value());
  EXPECT_TRUE(infos->Forbidden->empty());
  EXPECT_EQ(infos->IDType, "Username");
  ASSERT_TRUE(infos->Users.has_value());
  // Fatal check, because front() on an empty vector is undefined behaviour.
  ASSERT_EQ(infos->Users->size(), 1u);
  const auto& u = infos->Users->front();
  EXPECT_EQ(u.UserID, "u-1");
  EXPECT_EQ(u.Username, "alice");
  EXPECT_EQ(u.DisplayName, "Alice A");
  EXPECT_EQ(u.SrpVerifier, "ab12");
  EXPECT_EQ(u.SrpSalt, "cd");
  EXPECT_EQ(u.UserStatus, "Active");
  EXPECT_EQ(u.UID, 1001);
  EXPECT_EQ(u.GID, 100);
  EXPECT_EQ(u.TOTPKey, "k");
  EXPECT_EQ(u.Privilege, "administrator");
  EXPECT_EQ(u.Version, 4);
  EXPECT_EQ(u.HashType, "");  // absent keys leave the field empty
}

TEST(ProtocolDecoding, DataReachesTheHandlerExactlyAsReceived) {
  struct Case {
    const char* frame;
    const char* channel;
    const char* data;
  };
  // Data is cut out as text, not parsed and printed again: 1.50 would otherwise lose its zero. The
  // brace, escaped quote and bracket inside a string show that counting brackets alone can't find
  // the value's end. With "Data", "data" and "DATA" together, the exact spelling wins, giving k 2
  // although "DATA" comes later. Escapes in keys are resolved before matching, and a "data" nested
  // in another value doesn't count.
  const Case cases[] = {
      // Spacing, key order, escapes and number spelling survive untouched.
      {R"({"channel":"user", "data" : { "z" : 1.50, "a" : "\u003c}\"]" } })", "user",
       R"({ "z" : 1.50, "a" : "\u003c}\"]" })"},
      {R"({"data":[1,[2,{"x":"]"}]],"channel":"log"})", "log", R"([1,[2,{"x":"]"}]])"},
      {R"({"channel":"deviceStatus","data":"text"})", "deviceStatus", R"("text")"},
      {R"({"channel":"error","data":-12e3})", "error", "-12e3"},
      {R"({"channel":"x","data":null})", "x", "null"},
      // Key matched regardless of case; a repeated key counts with its last value.
      {R"({"Channel":"user","DATA":{"k":1}})", "user", R"({"k":1})"},
      {R"({"channel":"user","data":{"k":1},"data":{"k":2}})", "user", R"({"k":2})"},
      {R"({"channel":"user","Data":{"k":1},"data":{"k":2},"DATA":{"k":3}})", "user", R"({"k":2})"},
      {"\t{\"channel\":\"c\",\r\n\"data\":\t{}\n}\n", "c", "{}"},
      {R"({"ch\u0061nnel":"c","d\u0061ta":[ ]})", "c", "[ ]"},
      // Without "data" the handler gets empty data.
      {R"({"channel":"deviceStatus"})", "deviceStatus", ""},
      {R"({"channel":"user","unknown":{"data":1}})", "user", ""},
  };
  for (const auto& c : cases) {
    auto msg = DecodeMessage(c.frame);
    // A frame that fails to decode ends the whole test here, so later rows don't run; the
    // mismatches below only get recorded.
    ASSERT_TRUE(msg) << c.frame << ": " << msg.error().Message();
    EXPECT_EQ(msg->Channel, c.channel) << c.frame;
    EXPECT_EQ(msg->Data.text, c.data) << c.frame;
  }
}

// A missing data key is no error at the envelope step. It surfaces in the second step, since empty
// text is not valid JSON, so a handler gets a failure and not a default record.
TEST(ProtocolDecoding, AbsentDataFailsThePayloadDecoding) {
  auto msg = DecodeMessage(R"({"channel":"deviceStatus"})");
  ASSERT_TRUE(msg);
  EXPECT_FALSE(core::json::Decode<protocol::DeviceStatusMessage>(msg->Data.text));
}

TEST(ProtocolDecoding, RejectsFramesThatAreNotAnEnvelope) {
  // In order: empty input, text that isn't JSON, a frame cut off after the data key, an array at
  // the top level, and a channel that is a number.
  for (const char* frame : {"", "not json", R"({"channel":"user","data":)", R"([{"channel":"user"}])",
                            R"({"channel":5,"data":{}})"}) {
    EXPECT_FALSE(DecodeMessage(frame)) << frame;
  }
}

TEST(ProtocolDecoding, EncodedMessageDecodesBackToItsPayload) {
  // Every field differs from its default, so a dropped one would show. 1LL << 40 is 1099511627776,
  // too big for 32 bits, and the two storage values differ, so swapping them would show too.
  protocol::SystemStatus status{.Uptime = 1700000000, .StorageTotal = 1LL << 40, .StorageUsage = 1LL << 39,
                                .DiskEncrypted = true, .PrimaryIP = "10.0.0.2"};
  auto msg = DecodeMessage(MakeMessage(channel::kSystemStatus, status));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Channel, "systemStatus");
  auto back = core::json::Decode<protocol::SystemStatus>(msg->Data.text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, status);
}

}  // namespace
