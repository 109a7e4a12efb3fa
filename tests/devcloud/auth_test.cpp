/*
 * Checks which opening requests the dev cloud accepts from a device. A helper builds a correctly
 * signed request, and the tests pass it on unchanged or alter it first. CheckHandshake then has to
 * match the client info to an enrolled device and the signature to that device's public key. Only
 * method, target, host and headers are given to it, so the signed content must be rebuilt from
 * those.
 */
#include "devcloud/auth.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "signature/client_info.hpp"
#include "signature/request.hpp"
#include "signature/rsa_sign.hpp"

namespace {

using devcloud::HandshakeRequest;

// The opening request as the agent makes it: it signs a GET of the endpoint URL and sends the
// signature and its client info as headers.
HandshakeRequest AgentRequest(const std::string& privateKey, const std::string& uuid, const std::string& tenant,
                              const std::string& signedUrl = "wss://127.0.0.1:8443/ws/v1/websocket") {
  // The signed URL is separate from the target and host set below, so a test can sign one address
  // and send the request to another.
  auto req = signature::NewRequest("GET", signedUrl);
  auto sig = signature::getSignData(privateKey, *req);
  EXPECT_TRUE(sig);
  HandshakeRequest hr;
  hr.method = "GET";
  hr.target = "/ws/v1/websocket";
  hr.host = "127.0.0.1:8443";
  // The order is relied on: the test of refused requests takes the signature from index 2.
  hr.headers = {{"Host", "127.0.0.1:8443"},
                {"Upgrade", "websocket"},
                {"X-Orbix-Signature", *sig},
                {"X-Orbix-User-Info", signature::getClientInfoHeader(uuid, tenant)}};
  return hr;
}

// Removes the entries with exactly this name and then appends the new value, so a changed header
// moves to the end. With nullopt the header is only removed.
void SetHeader(HandshakeRequest& hr, const std::string& name, std::optional<std::string> value) {
  std::erase_if(hr.headers, [&](const auto& h) { return h.first == name; });
  if (value) hr.headers.emplace_back(name, *value);
}

class AuthTest : public ::testing::Test {
 protected:
  // The device is enrolled after the store member has been constructed, so the store must find
  // records written later. The PKCS#1 test depends on this too when it enrols the device again.
  AuthTest() { state.Enroll(state.Device()); }
  devcloud_test::StateFixture state;
  devcloud::DeviceStore devices{state.layout};
};

TEST_F(AuthTest, AcceptsTheEnrolledDeviceSigningWithItsKey) {
  auto device = devcloud::CheckHandshake(AgentRequest(state.privateKey, state.uuid, state.tenant), devices);
  ASSERT_TRUE(device) << device.error().Message();
  EXPECT_EQ(device->uuid, state.uuid);

  // Hardware UUIDs are printed in either case.
  device = devcloud::CheckHandshake(AgentRequest(state.privateKey, "4c4c4544-0042-3510-8052-b3c04f4a4b32", state.tenant),
                                    devices);
  EXPECT_TRUE(device);
}

TEST_F(AuthTest, AcceptsAPkcs1PublicKeyToo) {
  auto d = state.Device();
  // For an RSA key, "type-specific" selects the PKCS#1 layout. The assertion below makes sure the
  // key text really has that form, as otherwise the test would only repeat the ordinary case.
  d.public_key_pem = devcloud_test::PublicKeyPem(state.key.get(), "type-specific");
  ASSERT_NE(d.public_key_pem.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  state.Enroll(d);
  EXPECT_TRUE(devcloud::CheckHandshake(AgentRequest(state.privateKey, state.uuid, state.tenant), devices));
}

TEST_F(AuthTest, RefusesEveryRequestThatDoesNotProveTheDevice) {
  auto other = devcloud_test::NewRsaKey();
  const std::string otherKey = devcloud_test::PrivateKeyText(other.get());
  // Most cases start from a copy of this valid request and change one thing, so a refusal can be
  // put down to that change.
  const HandshakeRequest good = AgentRequest(state.privateKey, state.uuid, state.tenant);
  std::string flipped = std::string(good.headers[2].second);
  // Swaps one character for a different letter that is also valid base64: A becomes B, anything
  // else becomes A. The text still decodes, so it is the signature check that has to refuse it.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    HandshakeRequest req;
  };
  std::vector<Case> cases;
  cases.push_back({"signed by another key", AgentRequest(otherKey, state.uuid, state.tenant)});
  cases.push_back({"altered signature", good});
  SetHeader(cases.back().req, "X-Orbix-Signature", flipped);
  cases.push_back({"no signature", good});
  SetHeader(cases.back().req, "X-Orbix-Signature", std::nullopt);
  cases.push_back({"signature not base64", good});
  SetHeader(cases.back().req, "X-Orbix-Signature", "***");
  cases.push_back({"no client info", good});
  SetHeader(cases.back().req, "X-Orbix-User-Info", std::nullopt);
  cases.push_back({"client info not base64", good});
  SetHeader(cases.back().req, "X-Orbix-User-Info", "{not base64}");
  cases.push_back({"unknown device", AgentRequest(state.privateKey, "00000000-0000-0000-0000-000000000000", state.tenant)});
  cases.push_back({"another tenant", AgentRequest(state.privateKey, state.uuid, "other")});
  // The ID comes from the client, so one shaped like a path must be refused and not lead to a file
  // outside the device records.
  cases.push_back({"path traversal as uuid", AgentRequest(state.privateKey, "../directory", state.tenant)});
  cases.push_back({"other role", good});
  // The client info is written by hand because the helper that builds it takes no role. Tenant and
  // ID are the right ones, leaving the role as the difference.
  SetHeader(cases.back().req, "X-Orbix-User-Info",
            signature::Base64Encode(R"({"tenant":"acme","role":"user","uuid":")" + state.uuid + R"("})"));
  // The signature covers the path: one made for another endpoint does not open this one.
  cases.push_back({"signed for another path", AgentRequest(state.privateKey, state.uuid, state.tenant,
                                                           "wss://127.0.0.1:8443/ws/v2/websocket")});
  cases.push_back({"other method", good});
  // Only the method changes, while the signature was made for a GET.
  cases.back().req.method = "POST";

  for (const auto& c : cases) {
    EXPECT_FALSE(devcloud::CheckHandshake(c.req, devices)) << c.name;
  }
}

TEST_F(AuthTest, ASignFieldListIsHonouredTheWaySigningBuildsIt) {
  // A request that names its signed fields is checked over exactly those fields.
  HandshakeRequest hr = AgentRequest(state.privateKey, state.uuid, state.tenant);
  auto req = signature::NewRequest("GET", "wss://127.0.0.1:8443/ws/v1/websocket");
  // Both headers must be added before signing: the list decides what is signed, and the client
  // info is one of the listed fields. Its value has to equal the one AgentRequest put in the
  // request, which holds because both come from the same call with the same arguments.
  req->AddHeader("X-Orbix-Sign-Headers", "(method) (path) (host) X-Orbix-User-Info");
  req->AddHeader("X-Orbix-User-Info", signature::getClientInfoHeader(state.uuid, state.tenant));
  auto sig = signature::getSignData(state.privateKey, *req);
  ASSERT_TRUE(sig);
  SetHeader(hr, "X-Orbix-Signature", *sig);
  SetHeader(hr, "X-Orbix-Sign-Headers", "(method) (path) (host) X-Orbix-User-Info");
  EXPECT_TRUE(devcloud::CheckHandshake(hr, devices));
  // The host is one of the listed fields, so changing it after signing must break a request that
  // was accepted a moment ago.
  hr.host = "localhost:8443";
  EXPECT_FALSE(devcloud::CheckHandshake(hr, devices));
}

}  // namespace
