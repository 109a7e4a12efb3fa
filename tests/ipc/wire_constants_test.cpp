// The constants that sign-in clients hard-code, held to their literal published values: a
// change here breaks every client in the field while both sides of the other tests, which read
// the same constants, keep passing.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "core/json.hpp"
#include "ipc/actions.hpp"
#include "ipc/channel.hpp"
#include "ipc/handshake.hpp"
#include "ipc/records.hpp"
#include "srp/password.hpp"

namespace {

// Sixty-three digits, an odd count, so the text is half a byte short of a full SHA-256 digest.
// Keep it a literal: the expected value must not follow the library's constant.
constexpr const char* kPublishedMultiplier = "689a9f6e65ac8dd1eac08971a6ba1951566aa93fd385ec14a4c280006cedef4";

TEST(WireConstants, MultiplierIsThePublishedValueAndItsDerivation) {
  EXPECT_EQ(srp::kPipeMultiplierHex, kPublishedMultiplier);
  // The number is checked apart from the text, because a change in how the text is parsed would
  // alter the multiplier while the constant still reads the same.
  EXPECT_EQ(srp::PipeMultiplier(), srp::NumberFromString(kPublishedMultiplier));

  // Anyone can re-derive it: the first 63 hexadecimal digits of SHA-256 of the phrase.
  const std::string phrase = "orbix identity agent pipe SRP-6a multiplier k";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest returns 1 on success. The test stops here otherwise, since digest would be unset
  // and size could still be 0, leaving nothing meaningful to compare.
  ASSERT_EQ(EVP_Digest(phrase.data(), phrase.size(), digest, &size, EVP_sha256(), nullptr), 1);
  std::string hex;
  // Two digits per byte, with a leading zero where needed. The published value contains "80006c",
  // from the bytes 80, 00 and 6c; without padding the 00 would shrink to one digit and shift all
  // that follows.
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  // The 32 bytes of the digest give 64 digits, and the last one is dropped.
  EXPECT_EQ(hex.substr(0, 63), kPublishedMultiplier);
}

TEST(WireConstants, FramingDelimiterAndLimit) {
  EXPECT_EQ(ipc::kDelimiter, "^^2552*1814^^");
  // The delimiter has 13 bytes and counts towards the buffer limit, so 65523 + 13 puts
  // kMaxBuffered at 65536. Changing the length of either moves the largest message.
  EXPECT_EQ(ipc::kMaxBuffered - ipc::kDelimiter.size(), 65523u) << "largest message before the delimiter";
}

TEST(WireConstants, RefusalCodes) {
  // The library's name stands on the left and the number clients know on the right. A code
  // inserted in the middle of the list would renumber those after it and fail here; a newly added
  // code is covered only once it gets its own row.
  const std::pair<int, int> codes[] = {
      {ipc::kCodeInternal, 1},          {ipc::kCodeInvalidRequest, 2},        {ipc::kCodeChallengeFailed, 3},
      {ipc::kCodeActionRequires, 4},    {ipc::kCodeUserForbidden, 5},         {ipc::kCodeRequestTimeout, 6},
      {ipc::kCodeUnknownUserStatus, 7}, {ipc::kCodeUserDisabled, 8},          {ipc::kCodeUserStaged, 9},
      {ipc::kCodeUserPasswordPending, 10}, {ipc::kCodeUserPasswordExpired, 11},
      {ipc::kCodeOfflineLocked, 12},
  };
  for (const auto& [ours, published] : codes) EXPECT_EQ(ours, published);
}

// Every key text a client reads or writes, as the records encode them.
TEST(WireConstants, RecordKeyTexts) {
  // This record sets Success, while the exchange and challenge records below leave it alone. Their
  // rows therefore also pin the defaults: success false, and an error object with code 0 and an
  // empty reason that is written out, not left out.
  ipc::authResponse auth;
  auth.Success = true;
  auth.S = "c2FsdA==";
  auth.UserID = "u-1";
  auth.HashType = "pbkdf2-sha256";
  auth.HashMeta = "100000";
  ipc::exchangePartialKeyResponse exchange;
  exchange.B = "Qg==";
  ipc::challengeKeyResponse challenge;
  challenge.ServerM = "TQ==";
  // The members are filled by position, so reordering them in the record breaks this line or its
  // row. The log time is beyond the 32-bit range and needs a 64-bit member.
  ipc::AddActivityRequest activity{1, 1700000000000, "alice", "user_login_failed", {"alice", "PC-1"}};

  // Whole texts are compared, so key order, letter case and the absence of spaces count as well as
  // the names. The first row shows that empty request data is sent as null and keeps its key.
  const std::pair<std::string, std::string> cases[] = {
      {core::json::Encode(ipc::Request{"auth", {}}), R"({"action":"auth","data":null})"},
      {core::json::Encode(ipc::authRequest{"alice"}), R"({"username":"alice"})"},
      {core::json::Encode(auth),
       R"({"success":true,"error":{"code":0,"reason":""},"s_base64":"c2FsdA==","user_id":"u-1","hash_type":"pbkdf2-sha256","hash_meta":"100000"})"},
      {core::json::Encode(ipc::exchangePartialKeyRequest{"QQ=="}), R"({"A_base64":"QQ=="})"},
      {core::json::Encode(exchange), R"({"success":false,"error":{"code":0,"reason":""},"B_base64":"Qg=="})"},
      {core::json::Encode(ipc::challengeKeyRequest{"UA=="}), R"({"M_base64":"UA=="})"},
      {core::json::Encode(challenge), R"({"success":false,"error":{"code":0,"reason":""},"server_M_base64":"TQ=="})"},
      {core::json::Encode(ipc::doubleCheckRequest{true}), R"({"check":true})"},
      {core::json::Encode(activity),
       R"({"level":1,"log_time":1700000000000,"actor":"alice","event":"user_login_failed","display_args":["alice","PC-1"]})"},
      {core::json::Encode(ipc::GetRandomKeyRequest{"alice"}), R"({"username":"alice"})"},
      {core::json::Encode(ipc::GetRandomKeyResult{"a2V5"}), R"({"key":"a2V5"})"},
      {core::json::Encode(ipc::ReadyResult{true}), R"({"ready":true})"},
      {core::json::Encode(ipc::SetConnectedRequest{true}), R"({"connected":true})"},
      {core::json::Encode(ipc::CheckLoginRequest{42}), R"({"process_id":42})"},
      {core::json::Encode(ipc::ErrorResult{8, "user disabled"}), R"({"code":8,"reason":"user disabled"})"},
  };
  for (const auto& [ours, published] : cases) EXPECT_EQ(ours, published);
}

}  // namespace
