#include "srp/password.hpp"

#include <gtest/gtest.h>

#include "srp/srp.hpp"

namespace {

const srp::Group& Group3() { return *srp::RegisteredGroup(srp::kPasswordGroup); }

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Any fixed multiplier serves, as long as both sides use the same one.
const srp::BigInt kTestMultiplier = srp::NumberFromString("7556aa045aef2cdd07abaf0f665c3e818913186f");

TEST(PasswordTest, XIsPbkdf2HmacSha256OfPasswordAndSalt) {
  // RFC 7914 section 11, first 32 bytes of PBKDF2-HMAC-SHA256("Password", "NaCl", 80000).
  auto x = srp::PasswordToX("Password", Bytes("NaCl"), "pbkdf2-sha256", "80000");
  ASSERT_TRUE(x) << x.error().Message();
  EXPECT_EQ(x->ToHex(), "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
}

TEST(PasswordTest, RefusesUnknownSchemesAndIterationCounts) {
  EXPECT_FALSE(srp::PasswordToX("pw", Bytes("salt"), "PBKDF2-SHA256", "1000"));
  EXPECT_FALSE(srp::PasswordToX("pw", Bytes("salt"), "", "1000"));
  for (std::string_view meta : {"", "abc", "999", "10000001", "-5000", "+5000", " 5000", "5000 ", "1e5",
                                "99999999999999999999"}) {
    EXPECT_FALSE(srp::ParsePBKDF2Meta(meta)) << meta;
    EXPECT_FALSE(srp::PasswordToX("pw", Bytes("salt"), "pbkdf2-sha256", meta)) << meta;
  }
  EXPECT_EQ(srp::ParsePBKDF2Meta("1000").value(), 1000);
  EXPECT_EQ(srp::ParsePBKDF2Meta(srp::PBKDF2Meta(100000)).value(), 100000);
}

// The stored forms (hexadecimal salt and verifier) read back the way the agent reads them
// (NumberFromString), and a client deriving x from the password and the salt bytes the agent
// sends completes an SRP exchange against them.
TEST(PasswordTest, StoredVerifierCompletesAnExchangeWithTheRightPasswordOnly) {
  auto stored = srp::MakePasswordVerifier("correct horse", 1000);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->hashType, "pbkdf2-sha256");
  EXPECT_EQ(stored->hashMeta, "1000");
  EXPECT_EQ(stored->saltHex.size(), 2 * srp::kSaltSize);
  EXPECT_EQ(stored->saltHex.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string userId = "6f1c-user";
  // What the agent sends as "s_base64": the minimal bytes of the salt number.
  const srp::Bytes salt = srp::NumberFromString(stored->saltHex).ToBytes();
  ASSERT_EQ(salt, srp::SaltBytesFromHex(stored->saltHex));

  auto attempt = [&](std::string_view password) {
    auto x = srp::PasswordToX(password, salt, stored->hashType, stored->hashMeta);
    EXPECT_TRUE(x);
    auto server = srp::NewSRPServer(&Group3(), srp::NumberFromString(stored->verifierHex), kTestMultiplier);
    auto client = srp::NewSRPClient(&Group3(), *x, kTestMultiplier);
    EXPECT_TRUE(server.err);
    EXPECT_TRUE(client.err);
    EXPECT_TRUE(server.srp.SetOthersPublic(client.srp.EphemeralPublic()));
    EXPECT_TRUE(client.srp.SetOthersPublic(server.srp.EphemeralPublic()));
    EXPECT_TRUE(server.srp.Key());
    EXPECT_TRUE(client.srp.Key());
    auto proof = client.srp.ClientProofBeforeServer(salt, userId);
    EXPECT_TRUE(proof);
    auto m = server.srp.M(salt, userId);
    EXPECT_TRUE(m);
    bool accepted = server.srp.GoodClientProof(*proof);
    if (accepted) {
      EXPECT_TRUE(client.srp.GoodServerProof(*m));
      EXPECT_EQ(*server.srp.Key(), *client.srp.Key());
    }
    return accepted;
  };
  EXPECT_TRUE(attempt("correct horse"));
  EXPECT_FALSE(attempt("correct horsE"));
}

TEST(PasswordTest, EachVerifierHasItsOwnSalt) {
  auto a = srp::MakePasswordVerifier("same", 1000);
  auto b = srp::MakePasswordVerifier("same", 1000);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->saltHex, b->saltHex);
  EXPECT_NE(a->verifierHex, b->verifierHex);
  auto x = srp::PasswordToX("same", srp::SaltBytesFromHex(a->saltHex), a->hashType, a->hashMeta);
  ASSERT_TRUE(x);
  EXPECT_EQ(srp::VerifierFromX(Group3(), *x)->ToHex(), a->verifierHex);
}

}  // namespace
