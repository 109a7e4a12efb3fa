/*
 * Dials real TLS servers and CONNECT proxies on the local machine through websocket::GetConnection
 * and checks both ends: the result, error text and log on the client, the recorded handshakes and
 * tunnels on the server. The fixture builds the environment first (CA file, empty certificate
 * directory, blank proxy variables), because a dial takes its trust and proxy settings from there.
 * Each test then starts its servers, adjusts the environment if needed, and dials last. The
 * closing test puts a dialled connection under a conversation to check time-outs and stopping.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "signature/base64.hpp"
#include "websocket/connection.hpp"
#include "websocket/conversation.hpp"
#include "websocket/log_capture.hpp"
#include "websocket/test_server.hpp"
#include "websocket/tls_certs.hpp"

namespace {

using namespace std::chrono_literals;
using websocket_test::ConnectProxy;
using websocket_test::KeyCert;
using websocket_test::ServerConfig;
using websocket_test::TestServer;

// Member order matters: default initializers run in declaration order, so each CA has to stand
// above the certificates made from it.
struct Certs {
  KeyCert trustedCA = websocket_test::MakeCA("Test Root");
  KeyCert good = websocket_test::MakeServerCert(trustedCA, {"localhost", "cloud.test"}, {"127.0.0.1"});
  // Issued by the trusted CA but for a foreign name, so only the name check can refuse it. The
  // untrusted certificate below is the reverse: right names, unknown issuer.
  KeyCert wrongName = websocket_test::MakeServerCert(trustedCA, {"elsewhere.test"}, {});
  KeyCert untrustedCA = websocket_test::MakeCA("Unknown Root");
  KeyCert untrusted = websocket_test::MakeServerCert(untrustedCA, {"localhost"}, {"127.0.0.1"});
};

// Built once on the first call and shared by the tests of this process. The object lives until
// exit, so references to its members can be kept.
const Certs& TestCerts() {
  static const Certs certs;
  return certs;
}

// Trust only the test CA and start without any proxy setting.
class DialTest : public ::testing::Test {
 protected:
  // The comma expression writes ca.pem before its path is stored, so the file exists by the time
  // SSL_CERT_FILE names it. SSL_CERT_DIR gets an existing directory without certificates, which
  // keeps system roots from being found there.
  DialTest()
      : caFile_((WriteCA(), dir_ / "ca.pem").string()),
        certFile_("SSL_CERT_FILE", caFile_),
        certDir_("SSL_CERT_DIR", (dir_ / "empty").string()) {
    // Blank both spellings of each variable, otherwise a proxy set on the developer's machine
    // would redirect the dials.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      env_.push_back(std::make_unique<fakes::ScopedEnv>(name, ""));
    }
  }

  void WriteCA() {
    std::filesystem::create_directories(dir_ / "empty");
    fakes::WriteText(dir_ / "ca.pem", TestCerts().trustedCA.certPem);
  }
  // Adds to env_ instead of replacing an entry, so the setting lasts as long as the fixture and
  // lies over the blank value from the constructor.
  void SetEnv(const char* name, const std::string& value) {
    env_.push_back(std::make_unique<fakes::ScopedEnv>(name, value));
  }

  // Gives the server the public half of the key that Dial signs with; this pairing is what lets
  // signatureValid become true.
  static ServerConfig Config(const KeyCert& cert) {
    return ServerConfig{cert, websocket_test::TestDeviceKey().publicPem};
  }
  static std::string Domain(const std::string& host, unsigned short port) { return host + ":" + std::to_string(port); }

  // The uuid and tenant are fixed here, and SignedRoundTripOverTls compares the user info JSON
  // against these exact values.
  core::Result<std::shared_ptr<websocket::ConnectionInterface>> Dial(const std::string& domain,
                                                                     websocket::DialOptions options = {}) {
    return websocket::GetConnection("4C4C4544-0042-3510-8052-B2C04F565931", "acme", domain,
                                    websocket_test::TestDeviceKey().privateKey, options);
  }

  // Reads the server's greeting and gets an echo of one text and one binary message.
  static void ExpectConversationWorks(websocket::ConnectionInterface& conn) {
    // The greeting has to be consumed first, or the first echo read below would return it instead.
    auto greeting = conn.ReadMessage();
    ASSERT_TRUE(greeting) << greeting.error().Message();
    EXPECT_EQ(greeting->Type, websocket::kTextMessage);
    EXPECT_EQ(greeting->Data, TestServer::kGreeting);
    // The binary payload is the two bytes 0x00 and 0xff. The explicit length is needed because a
    // plain C string would end at the zero byte and leave an empty message; 0xff is also never
    // valid UTF-8, so it could not pass as text.
    const std::pair<int, std::string> messages[] = {{websocket::kTextMessage, R"({"channel":"user","data":{}})"},
                                                    {websocket::kBinaryMessage, std::string("\0\xff", 2)}};
    for (const auto& [type, data] : messages) {
      ASSERT_TRUE(conn.WriteMessage(type, data));
      auto echo = conn.ReadMessage();
      ASSERT_TRUE(echo) << echo.error().Message();
      EXPECT_EQ(echo->Type, type);
      EXPECT_EQ(echo->Data, data);
    }
  }

  // Keep this first: the initializers of the next members use the directory, and being declared
  // first it is also destroyed last.
  fakes::TempDir dir_;
  std::string caFile_;
  fakes::ScopedEnv certFile_;
  fakes::ScopedEnv certDir_;
  std::vector<std::unique_ptr<fakes::ScopedEnv>> env_;
  websocket_test::LogCapture log_;
};

TEST_F(DialTest, SignedRoundTripOverTls) {
  TestServer server(Config(TestCerts().good));
  // The address matches the certificate's IP entry, the name its DNS entry, so both ways of
  // checking the host are covered.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string domain = Domain(host, server.Port());
    auto conn = Dial(domain);
    ASSERT_TRUE(conn) << conn.error().Message();
    ExpectConversationWorks(**conn);
    EXPECT_TRUE(server.WaitForPong(30s)) << "the server's ping must be answered";

    // One server handles both rounds, so the newest handshake belongs to this dial.
    auto seen = server.Handshakes().back();
    EXPECT_EQ(seen.target, "/ws/v1/websocket");
    EXPECT_EQ(seen.host, domain);
    EXPECT_TRUE(seen.signatureValid) << seen.signature;
    EXPECT_EQ(seen.userInfoJson, R"({"tenant":"acme","role":"device","uuid":"4C4C4544-0042-3510-8052-B2C04F565931"})");
    EXPECT_TRUE(log_.Has("serverAddr is 'wss://" + domain + "/ws/v1/websocket'"));

    ASSERT_TRUE((*conn)->Close());
    auto read = (*conn)->ReadMessage();
    ASSERT_FALSE(read) << "a closed connection reads nothing";
    EXPECT_TRUE(core::Is(read.error(), websocket::kConnectionClosed)) << read.error().Message();
    auto write = (*conn)->WriteMessage(websocket::kTextMessage, "{}");
    ASSERT_FALSE(write);
    EXPECT_TRUE(core::Is(write.error(), websocket::kConnectionClosed)) << write.error().Message();
  }
  // One handshake per host: no dial connected twice.
  EXPECT_EQ(server.Handshakes().size(), 2u);
}

// How a connection ended, as the conversation needs to know it: the cloud's close frame is an
// end; a connection whose peer vanished is not.
TEST_F(DialTest, TheCloudsCloseFrameEndsTheConnectionOnPurpose) {
  TestServer server(Config(TestCerts().good));
  auto conn = Dial(Domain("127.0.0.1", server.Port()));
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->ReadMessage());  // the greeting
  // Makes the server send a close frame, so the next read has to end with kConnectionClosed
  // instead of a message.
  ASSERT_TRUE((*conn)->WriteMessage(websocket::kTextMessage, TestServer::kCloseRequest));
  auto read = (*conn)->ReadMessage();
  ASSERT_FALSE(read);
  EXPECT_TRUE(core::Is(read.error(), websocket::kConnectionClosed)) << read.error().Message();

  // A server that goes away without a close frame breaks the connection.
  std::optional<TestServer> vanishing(std::in_place, Config(TestCerts().good));
  auto other = Dial(Domain("127.0.0.1", vanishing->Port()));
  ASSERT_TRUE(other) << other.error().Message();
  // Take the greeting off first, so that the read after the server is gone meets the broken
  // connection and not a waiting message.
  ASSERT_TRUE((*other)->ReadMessage());
  vanishing.reset();
  auto broken = (*other)->ReadMessage();
  ASSERT_FALSE(broken);
  EXPECT_FALSE(core::Is(broken.error(), websocket::kConnectionClosed)) << broken.error().Message();
}

TEST_F(DialTest, RefusesServersItCannotTrust) {
  struct Case {
    const char* name;
    const KeyCert& cert;
    const char* host;
  };
  const Certs& certs = TestCerts();
  const Case cases[] = {
      {"certificate from an unknown CA", certs.untrusted, "127.0.0.1"},
      {"certificate for another name, dialled by address", certs.wrongName, "127.0.0.1"},
      {"certificate for another name, dialled by name", certs.wrongName, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the empty handshake list below speaks for this dial alone.
    TestServer server(Config(c.cert));
    auto conn = Dial(Domain(c.host, server.Port()));
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Message().find("certificate verify failed"), std::string::npos) << conn.error().Message();
    // Verification has to fail before the upgrade request is sent, since that request carries the
    // signed device identity.
    EXPECT_TRUE(server.Handshakes().empty()) << "no request may reach an untrusted server";
  }
  EXPECT_TRUE(log_.Has("Fail to dial"));
}

TEST_F(DialTest, RefusedUpgradeFailsTheDial) {
  ServerConfig config = Config(TestCerts().good);
  config.devicePublicPem.clear();  // no signature verifies
  TestServer server(config);
  auto conn = Dial(Domain("127.0.0.1", server.Port()));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("bad handshake (401"), std::string::npos) << conn.error().Message();
  EXPECT_TRUE(log_.Has("Fail to dial"));
}

TEST_F(DialTest, SigningFailureIsReturnedBeforeDialling) {
  TestServer server(Config(TestCerts().good));
  // The space and the exclamation mark are outside the Base64 alphabet, so decoding the key fails.
  // The server is up and reachable, which gives the empty handshake list its meaning.
  auto conn = websocket::GetConnection("uuid", "acme", Domain("127.0.0.1", server.Port()), "not base64!");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Message().starts_with("private key decode error")) << conn.error().Message();
  EXPECT_TRUE(server.Handshakes().empty());
}

TEST_F(DialTest, SilentServerHitsTheHandshakeLimit) {
  ServerConfig config = Config(TestCerts().good);
  config.silent = true;
  TestServer server(config);
  // A short limit keeps the test quick, and the same 300ms must show up in the error text.
  auto conn = Dial(Domain("127.0.0.1", server.Port()), websocket::DialOptions{.handshakeTimeout = 300ms});
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("opening handshake timed out after 300ms"), std::string::npos)
      << conn.error().Message();
}

TEST_F(DialTest, TunnelsThroughTheProxyFromTheEnvironment) {
  TestServer server(Config(TestCerts().good));
  ConnectProxy proxy;
  const std::string proxyAddr = "127.0.0.1:" + std::to_string(proxy.Port());
  struct Case {
    const char* name;
    const char* variable;
    std::string url;
    std::string wantAuthorization;
  };
  const Case cases[] = {
      {"HTTPS_PROXY", "HTTPS_PROXY", "http://" + proxyAddr, ""},
      {"https_proxy without scheme", "https_proxy", proxyAddr, ""},
      {"HTTP_PROXY with credentials", "HTTP_PROXY", "http://agent:p%40ss@" + proxyAddr,
       "Basic " + signature::Base64Encode("agent:p@ss")},
  };
  // Running total over the cases, as one proxy serves them all: each dial must add exactly one
  // tunnel, going 1, 2, 3.
  size_t tunnels = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scoped to the loop body instead of using SetEnv, so one case's proxy variable does not stay
    // set for the next.
    fakes::ScopedEnv variable(c.variable, c.url);
    // A name only the proxy can resolve: the agent must not look it up itself, and must check
    // the certificate against it through the tunnel.
    const std::string domain = Domain("cloud.test", server.Port());
    auto conn = Dial(domain);
    ASSERT_TRUE(conn) << conn.error().Message();
    ExpectConversationWorks(**conn);
    (*conn)->Close();
    ASSERT_EQ(proxy.Requests().size(), ++tunnels);
    EXPECT_EQ(proxy.Requests().back().target, domain);
    EXPECT_EQ(proxy.Requests().back().authorization, c.wantAuthorization);
    EXPECT_EQ(server.Handshakes().back().host, domain);
    EXPECT_TRUE(server.Handshakes().back().signatureValid);
  }
}

TEST_F(DialTest, NoProxyGoesDirect) {
  TestServer server(Config(TestCerts().good));
  ConnectProxy proxy;
  SetEnv("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  // The matching entry comes second and after a space, so the list must be split and trimmed. The
  // proxy is running, so no request there means the dial went direct.
  SetEnv("NO_PROXY", "example.com, localhost");
  auto conn = Dial(Domain("localhost", server.Port()));
  ASSERT_TRUE(conn) << conn.error().Message();
  ExpectConversationWorks(**conn);
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST_F(DialTest, RefusedTunnelFailsTheDial) {
  TestServer server(Config(TestCerts().good));
  ConnectProxy proxy(/*refuse=*/true);
  SetEnv("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  auto conn = Dial(Domain("cloud.test", server.Port()));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("403 Forbidden"), std::string::npos) << conn.error().Message();
  // One request and no handshake: after the 403 the dial neither tries again nor falls back to a
  // direct connection.
  EXPECT_EQ(proxy.Requests().size(), 1u);
  EXPECT_TRUE(server.Handshakes().empty());
}

// A cloud that stops reading fills the socket: the writer hangs in a real write, the next sender
// gets the one free place, the one after it the time-out, and a stop still ends the whole run.
TEST_F(DialTest, CloudThatStopsReadingTimesOutSendersAndStopStillEndsTheRun) {
  ServerConfig config = Config(TestCerts().good);
  config.stopReading = true;
  // Held in an optional so that the Windows branch below can destroy the server before the test
  // ends.
  std::optional<TestServer> server(std::in_place, config);
  auto conn = Dial(Domain("127.0.0.1", server->Port()));
  ASSERT_TRUE(conn) << conn.error().Message();

  websocket::conversation conv(websocket::conversation::Limits{.bufferTimeout = 200ms});
  conv.Reset();
  conv.SetConn(*conn);
  // Run blocks, so it gets its own thread. The future is declared after conv and is destroyed
  // first; its destructor waits for the thread, so conv outlives Run.
  auto run = std::async(std::launch::async, [&] { conv.Run(); });
  const std::string payload = "\"" + std::string(1 << 20, 'x') + "\"";
  core::Status sent;
  // Stops at the first refused message. The bound of 256 messages of about 1 MiB each is meant to
  // exceed what socket buffers hold, so reaching it means nothing pushed back.
  for (int i = 0; i < 256 && sent; ++i) sent = conv.BufferEncoded("log", payload);
  ASSERT_FALSE(sent) << "256 MiB went into a socket that nobody reads";
  EXPECT_TRUE(core::Is(sent.error(), core::kWebsocketTimeout)) << sent.error().Message();

  conv.Stop();
  ASSERT_TRUE(conv.Close());
#ifdef _WIN32
  // Wine difference: a send blocked in another thread is not ended when its socket is shut
  // down and closed (Windows ends it); under Wine the run ends once the cloud's side goes.
  server.reset();
#endif
  EXPECT_EQ(run.wait_for(30s), std::future_status::ready) << "the writer stayed stuck in its write";
}

}  // namespace
