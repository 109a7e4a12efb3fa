/*
 * Follows a signed request through its stages: a method, URL and body become a Request, chosen
 * fields of it become the sign string, and that text is signed with RSA and SHA-256 and encoded as
 * Base64. The stages are tested alone with fixed texts and then joined through getSignData, whose
 * result is checked with OpenSSL's own verifier. The RSA tests share one key pair, made once for
 * the suite and only read afterwards. The last test decodes the client info header, which is
 * Base64 over JSON.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "core/json.hpp"
#include "signature/base64.hpp"
#include "signature/client_info.hpp"
#include "signature/headers.hpp"
#include "signature/request.hpp"
#include "signature/rsa_sign.hpp"
#include "signature/sign_string.hpp"

namespace {

using signature::GetSignString;
using signature::Request;

std::string AsText(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A refused URL is recorded as a failure without stopping the test, which then goes on with an
// empty Request. The streamed text is evaluated only when the check fails, so error() is not
// called on a good result.
Request MustRequest(const char* method, const char* url, std::optional<std::string> body = {}) {
  auto req = signature::NewRequest(method, url, std::move(body));
  EXPECT_TRUE(req) << url << ": " << req.error().Message();
  return req ? *req : Request{};
}

// ---- sign string ----

TEST(SignString, HandshakeRequestSignsMethodPathAndTwoEmptyValues) {
  // With no field list the text is method, path, query and body joined by single spaces. Query and
  // body are empty here, which leaves two spaces at the end: 3 + 1 + 16 + 2 = 22 characters.
  auto req = MustRequest("GET", "wss://cloud.example.com/ws/v1/websocket");
  auto text = GetSignString(req);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "GET /ws/v1/websocket  ");
  EXPECT_EQ(text->size(), 22u);
}

TEST(SignString, SummaryUsesUnescapedPathRawQueryAndBody) {
  // In the path %2F and %20 are decoded, in the query %41 stays as written, and the fragment is
  // left out.
  auto req = MustRequest("POST", "https://h:8443/a%2Fb%20c?x=%41&y#frag", std::string("{\"k\":1}"));
  auto text = GetSignString(req);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "POST /a/b c x=%41&y {\"k\":1}");
}

TEST(SignString, FieldListSelectsHeadersAndPseudoFields) {
  struct Case {
    const char* list;
    const char* want;
  };
  // Here (path) gives the escaped path with its query, unlike the default summary, and (host)
  // keeps the port but not the user part. A missing header still takes its place as an empty
  // value, hence the space in front of GET.
  const Case cases[] = {
      {"(method), (path);(host)", "GET /a%2Fb?q=1 cloud.example:8443"},
      {"  (method)  ", "GET"},
      {"x-date,(method)", "Tue, 1 Jan 2030 first GET"},  // header names ignore case; first value counts
      {"X-Missing (method)", " GET"},
      {"(body)|(method)", "payload GET"},
      {"(method)\xC2\xA0(host)", "GET cloud.example:8443"},    // no-break space separates
      {"(method)\xFF(host)", "GET cloud.example:8443"},        // so does malformed UTF-8
      {"x\xC2\xB2h,(method)", " GET"},                         // superscript two is part of a name
      {"X-Date_(method)", "Tue, 1 Jan 2030 first GET"},       // "_" separates
  };
  for (const auto& c : cases) {
    auto req = MustRequest("GET", "https://user@cloud.example:8443/a%2Fb?q=1", std::string("payload"));
    req.AddHeader("X-Date", "Tue, 1 Jan 2030 first");
    req.AddHeader("x-date", "second");
    req.AddHeader(std::string(signature::kSignHeadersHeader), c.list);
    auto text = GetSignString(req);
    ASSERT_TRUE(text) << c.list << ": " << text.error().Message();
    EXPECT_EQ(*text, c.want) << c.list;
  }
}

TEST(SignString, FieldListFailures) {
  struct Case {
    const char* list;
    const char* error;
  };
  // Parentheses do not group: "(method (path)" splits at the space, and its first piece "(method"
  // is refused. Pseudo-field names are case-sensitive, and one bad field fails the whole list even
  // after good ones.
  const Case cases[] = {
      {", ;,  ;", "No available field in X-Orbix-Sign-Headers: , ;,  ;"},
      {"(Method)", "Bad field (Method)"},
      {"(method) (path) (unknown)", "Bad field (unknown)"},
      {"(method (path)", "Bad field (method"},
  };
  for (const auto& c : cases) {
    auto req = MustRequest("GET", "wss://cloud.example/ws/v1/websocket");
    req.AddHeader("x-orbix-sign-headers", c.list);
    auto text = GetSignString(req);
    ASSERT_FALSE(text) << c.list;
    EXPECT_EQ(text.error().Message(), c.error);
  }
}

TEST(SignString, ResolverErrorIsReturnedUnchanged) {
  const core::Error refused("refused");
  auto req = MustRequest("GET", "wss://cloud.example/ws/v1/websocket");
  req.AddHeader(std::string(signature::kSignHeadersHeader), "(method) (custom)");
  // The recorded names show that a given resolver is asked for both fields, (method) included, in
  // list order and with the parentheses left on.
  std::vector<std::string> asked;
  auto text = GetSignString(req, [&](std::string_view field, const Request&) -> core::Result<std::string> {
    asked.emplace_back(field);
    if (field == "(custom)") return core::Fail(refused);
    return std::string("M");
  });
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().SameAs(refused));
  EXPECT_EQ(asked, (std::vector<std::string>{"(method)", "(custom)"}));
}

TEST(SignString, NameCharactersFollowUnicodeLetterAndNumberCategories) {
  const char32_t valid[] = {U'a', U'Z', U'7', U'-', U'é', U'Ж', U'漢', U'²', U'½', U'Ⅻ', U'٣', U'ʰ'};
  const char32_t separators[] = {U' ', U',', U';', U'_', U'.', U':', U'/', U'€', U'\u00A0', U'\u2028', U'😀',
                                 U'\uFFFD', U'\u0301', static_cast<char32_t>(0x110000)};
  for (char32_t c : valid) {
    EXPECT_TRUE(signature::IsValid(c)) << static_cast<uint32_t>(c);
    EXPECT_FALSE(signature::isInvalidSignHeaderRune(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : separators) {
    EXPECT_FALSE(signature::IsValid(c)) << static_cast<uint32_t>(c);
    EXPECT_TRUE(signature::isInvalidSignHeaderRune(c)) << static_cast<uint32_t>(c);
  }
  // Parentheses are neither name characters nor separators, so isInvalidSignHeaderRune is not
  // simply the opposite of IsValid. Were they separators, "(method)" would be cut down to "method"
  // and look like a header name.
  for (char32_t c : {U'(', U')'}) {
    EXPECT_FALSE(signature::IsValid(c));
    EXPECT_FALSE(signature::isInvalidSignHeaderRune(c));
  }
}

// ---- request model ----

TEST(SignRequest, RequestTargetAndHost) {
  struct Case {
    const char* url;
    const char* host;
    const char* target;
  };
  // An empty path becomes "/", and an empty port loses its colon. A path that is already properly
  // escaped is kept as written, so "(1)" stays; one that is not, such as "x y(1)", is escaped anew
  // as a whole, parentheses included.
  const Case cases[] = {
      {"wss://cloud.example/ws/v1/websocket", "cloud.example", "/ws/v1/websocket"},
      {"WSS://cloud.example", "cloud.example", "/"},
      {"https://h:/p?", "h", "/p?"},
      {"https://u:pw@h:8443/p?a=1&b=%20", "h:8443", "/p?a=1&b=%20"},
      {"https://h/a%2Fb", "h", "/a%2Fb"},
      {"https://h/x y(1)", "h", "/x%20y%281%29"},
      {"https://h/x%20(1)", "h", "/x%20(1)"},
      {"/only/path?q", "", "/only/path?q"},
  };
  for (const auto& c : cases) {
    auto req = MustRequest("GET", c.url);
    EXPECT_EQ(req.Host, c.host) << c.url;
    auto target = signature::GetSignFieldValueDefault("(path)", req);
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, c.target) << c.url;
  }
}

TEST(SignRequest, RejectsMalformedUrlsAndMethods) {
  for (const char* url : {"wss://h/%zz", "wss://h/%4", "wss://h:port/", "mailto:someone", "wss://h/\x01", "://h/"}) {
    EXPECT_FALSE(signature::NewRequest("GET", url)) << url;
  }
  EXPECT_FALSE(signature::NewRequest("GE T", "wss://h/"));
  // An empty method is no error but stands for GET.
  auto req = signature::NewRequest("", "wss://h/");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Method, "GET");
}

// ---- Base64 ----

TEST(SignBase64, StrictStandardAlphabetWithPadding) {
  struct Case {
    const char* text;
    const char* plain;
  };
  // Line breaks inside the text are skipped. In "+/8=" the values 62, 63 and 60 make the bits
  // 11111011 11111111, so both special characters of the alphabet are used.
  const Case good[] = {{"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9v\r\nYmFy", "foobar"},
                       {"+/8=", "\xfb\xff"}};
  for (const auto& c : good) {
    auto bytes = signature::Base64Decode(c.text);
    ASSERT_TRUE(bytes) << c.text;
    EXPECT_EQ(AsText(*bytes), c.plain);
    EXPECT_EQ(signature::Base64Decode(signature::Base64Encode(c.plain)).value(), *bytes);
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // The number is the offset at which decoding had to stop; where padding is missing it is the
  // length of the text, 2 for "Zg". Unlike a line break, a space is refused, and so is the
  // URL-safe "-".
  const Bad bad[] = {
      {"Zg", "illegal base64 data at input byte 2"},      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},    {"Zg=a", "illegal base64 data at input byte 3"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"}, {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm9-", "illegal base64 data at input byte 3"},    {"Zm 9v", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : bad) {
    auto bytes = signature::Base64Decode(c.text);
    ASSERT_FALSE(bytes) << c.text;
    EXPECT_EQ(bytes.error().Message(), c.error) << c.text;
  }
}

// ---- RSA signing ----

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The selection picks the key parts to write and the structure picks the layout: "type-specific"
// gives PKCS#1 for an RSA key, "PrivateKeyInfo" gives PKCS#8.
std::string Export(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr);
  // A null pointer makes the encoder allocate the buffer, which must be released with OPENSSL_free
  // once it is copied.
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

class RsaSign : public ::testing::Test {
 protected:
  // Making a 2048-bit key is slow, so it is done once, and the tests must leave the key unchanged
  // for one another.
  static void SetUpTestSuite() {
    key_ = EVP_RSA_gen(2048);
    ASSERT_NE(key_, nullptr);
    pkcs1_ = new std::string(signature::Base64Encode(Export(key_, OSSL_KEYMGMT_SELECT_KEYPAIR, "type-specific")));
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    delete pkcs1_;
  }

  static bool Verifies(std::string_view data, const std::vector<std::uint8_t>& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The result must be exactly 1, as OpenSSL reports a bad signature with 0 and other errors
    // possibly with a negative value. No padding is set, so an RSA key gets the default PKCS#1
    // v1.5.
    bool ok = EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key_, nullptr) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                               data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }

  static inline EVP_PKEY* key_ = nullptr;
  static inline std::string* pkcs1_ = nullptr;
};

TEST_F(RsaSign, HandshakeSignatureVerifiesWithThePublicKey) {
  auto req = MustRequest("GET", "wss://cloud.example/ws/v1/websocket");
  auto header = signature::getSignData(*pkcs1_, req);
  ASSERT_TRUE(header) << header.error().Message();
  auto sig = signature::Base64Decode(*header);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_TRUE(Verifies("GET /ws/v1/websocket  ", *sig));
  // With one space less the check must fail, which shows that the spaces left by empty values are
  // really signed.
  EXPECT_FALSE(Verifies("GET /ws/v1/websocket ", *sig));
  // PKCS#1 v1.5 is deterministic: the same data signs the same.
  EXPECT_EQ(signature::getSignData(*pkcs1_, req).value(), *header);
}

TEST_F(RsaSign, KeyLinesAreAccepted) {
  std::string wrapped = *pkcs1_;
  // The step is 66, not 64, because each inserted line break shifts the rest by two: breaks go in
  // at 64, 130, 196 and so on.
  for (size_t at = 64; at < wrapped.size(); at += 66) wrapped.insert(at, "\r\n");
  auto sig = signature::RsaSignWithSha256(wrapped, "data");
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_TRUE(Verifies("data", *sig));
}

TEST_F(RsaSign, KeyFailuresAreWrappedBeforeAnySigning) {
  Pkey ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  auto der = signature::Base64Decode(*pkcs1_).value();
  std::string derText = AsText(der);
  // 256-bit modulus: too short for a SHA-256 DigestInfo, so only the signing step can refuse it.
  const std::string tinyKey =
      "MIGrAgEAAiEA63hruMHZ8gWVXhFA5DsmbOGxEnNfVmH6A/EinO3M1DMCAwEAAQIgVov0S/w0NxiGRgThbQGwpS/y6bsQFuat8hH7XbCuy4EC"
      "EQD05ppdDdJ6Zb1iiIGtG3LbAhEA9iRncchFAHBjdxQH6OcniQIQPTxIDsp8/ZPg9flSC3nYjwIRAJIdWir5L7zq+qCdi3R+g8ECEQCYWjfZ"
      "sjIRfzYLb8oM3kdR";
  struct Case {
    std::string name;
    std::string key;
    std::string prefix;
  };
  // The prefix tells which stage refused the key: Base64, parsing or signing. Empty text is valid
  // Base64 for no bytes, so it fails only at parsing. The tiny key parses, but a SHA-256
  // DigestInfo takes 51 bytes and PKCS#1 v1.5 padding at least 11, more than the 32 bytes of its
  // modulus.
  const Case cases[] = {
      {"not base64", "***", "private key decode error: "},
      {"empty", "", "ParsePKCS1PrivateKey err: "},
      {"garbage", signature::Base64Encode("not a key at all"), "ParsePKCS1PrivateKey err: "},
      {"pkcs8", signature::Base64Encode(Export(key_, OSSL_KEYMGMT_SELECT_KEYPAIR, "PrivateKeyInfo")),
       "ParsePKCS1PrivateKey err: "},
      {"public key", signature::Base64Encode(Export(key_, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "type-specific")),
       "ParsePKCS1PrivateKey err: "},
      {"ec key", signature::Base64Encode(Export(ec.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "type-specific")),
       "ParsePKCS1PrivateKey err: "},
      {"trailing data", signature::Base64Encode(derText + "\x05\x00"), "ParsePKCS1PrivateKey err: "},
      {"truncated", signature::Base64Encode(derText.substr(0, derText.size() - 3)), "ParsePKCS1PrivateKey err: "},
      {"tiny modulus", tinyKey, "Error from signing:: "},
  };
  for (const auto& c : cases) {
    auto sig = signature::RsaSignWithSha256(c.key, "data");
    ASSERT_FALSE(sig) << c.name;
    EXPECT_TRUE(sig.error().Message().starts_with(c.prefix)) << c.name << ": " << sig.error().Message();
    EXPECT_GT(sig.error().Message().size(), c.prefix.size()) << c.name << ": the cause text is missing";
    EXPECT_NE(sig.error().Cause(), nullptr) << c.name;
  }
}

TEST_F(RsaSign, SignStringFailureIsReturnedUnchanged) {
  auto req = MustRequest("GET", "wss://cloud.example/ws/v1/websocket");
  // The key is good, so the error comes from the sign string alone and must arrive without a
  // signing prefix.
  req.AddHeader(std::string(signature::kSignHeadersHeader), "(Host)");
  auto header = signature::getSignData(*pkcs1_, req);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().Message(), "Bad field (Host)");
}

// ---- client info ----

TEST(ClientInfo, DecodesToTenantRoleUuidInOrder) {
  auto header = signature::getClientInfoHeader("4C4C4544-0042-3510-8052-B4C04F4E4D32", "acme<&>");
  auto json = signature::Base64Decode(header);
  ASSERT_TRUE(json);
  std::string text = AsText(*json);
  EXPECT_EQ(text, R"({"tenant":"acme\u003c\u0026\u003e","role":"device","uuid":"4C4C4544-0042-3510-8052-B4C04F4E4D32"})");
  auto parsed = core::json::Parse(text);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  // A parser that sorted its keys would give role before tenant, so this also relies on Parse
  // keeping the order of the text.
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tenant", "role", "uuid"}));
  EXPECT_EQ((*parsed)["tenant"], "acme<&>");
  EXPECT_EQ((*parsed)["role"], "device");
}

}  // namespace
