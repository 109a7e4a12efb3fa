/*
 * Checks how ProxyFor turns proxy settings and a target host and port into a decision, without any
 * network or real environment variables. The result has two layers: an outer error for a proxy
 * setting that cannot be used, and inside it an optional that is empty for a direct connection.
 * The tests cover the choice and its NO_PROXY exceptions, the credentials, and the refused URLs.
 */
#include "websocket/proxy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "signature/base64.hpp"

namespace {

using websocket::ProxyEnv;
using websocket::ProxyFor;

TEST(ProxyFor, ChoosesTheProxyAndHonoursNoProxy) {
  struct Case {
    ProxyEnv env;
    const char* host;
    const char* port;
    std::optional<std::string> want;  // "host:port", nullopt for a direct connection
  };
  // The HTTPS proxy wins over the HTTP one, and a bare "p1" becomes p1:80. A NO_PROXY name matches
  // only at a label boundary, so "ample.com" does not exempt example.com, and a leading dot
  // exempts subdomains but not the name itself.
  const Case cases[] = {
      {{"", "", ""}, "cloud.example.com", "443", std::nullopt},
      {{"http://p1:3128", "http://p2:8080", ""}, "cloud.example.com", "443", "p1:3128"},
      {{"", "http://p2:8080", ""}, "cloud.example.com", "443", "p2:8080"},
      {{"p1", "", ""}, "cloud.example.com", "443", "p1:80"},
      {{"http://[fd00::1]:3128/", "", ""}, "cloud.example.com", "443", "fd00::1:3128"},
      // NO_PROXY forms: wildcard, name with subdomains, leading dot, "*." prefix, ports, addresses.
      {{"http://p1:3128", "", "*"}, "cloud.example.com", "443", std::nullopt},
      {{"http://p1:3128", "", "example.com"}, "cloud.example.com", "443", std::nullopt},
      {{"http://p1:3128", "", "example.com"}, "example.com", "443", std::nullopt},
      {{"http://p1:3128", "", "ample.com"}, "example.com", "443", "p1:3128"},
      {{"http://p1:3128", "", ".example.com"}, "example.com", "443", "p1:3128"},
      {{"http://p1:3128", "", ".example.com"}, "a.example.com", "443", std::nullopt},
      {{"http://p1:3128", "", "*.example.com"}, "a.example.com", "443", std::nullopt},
      {{"http://p1:3128", "", " other.org , EXAMPLE.com "}, "Cloud.Example.COM", "443", std::nullopt},
      {{"http://p1:3128", "", "example.com:8443"}, "cloud.example.com", "443", "p1:3128"},
      {{"http://p1:3128", "", "example.com:8443"}, "cloud.example.com", "8443", std::nullopt},
      {{"http://p1:3128", "", "10.1.2.3"}, "10.1.2.3", "443", std::nullopt},
      {{"http://p1:3128", "", "10.0.0.0/8"}, "10.200.0.1", "443", std::nullopt},
      {{"http://p1:3128", "", "10.0.0.0/8"}, "11.0.0.1", "443", "p1:3128"},
      {{"http://p1:3128", "", "::1"}, "[::1]", "443", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.env.HttpsProxy << " | " << c.env.HttpProxy << " | " << c.env.NoProxy << " | "
                                    << c.host << ":" << c.port);
    auto proxy = ProxyFor(c.env, c.host, c.port);
    ASSERT_TRUE(proxy) << proxy.error().Message();
    if (!c.want) {
      EXPECT_FALSE(proxy->has_value());
    } else {
      ASSERT_TRUE(proxy->has_value());
      // Host holds an IPv6 address without brackets, hence the expected "fd00::1:3128".
      EXPECT_EQ((*proxy)->Host + ":" + (*proxy)->Port, *c.want);
    }
  }
}

TEST(ProxyFor, CredentialsBecomeBasicAuthorization) {
  // Percent escapes are decoded before the Base64 step: us%3Aer becomes "us:er" and pa%20ss
  // becomes "pa ss".
  auto proxy = ProxyFor({"http://us%3Aer:pa%20ss@p1:3128", "", ""}, "cloud.example.com", "443");
  ASSERT_TRUE(proxy && *proxy);
  EXPECT_EQ((*proxy)->Authorization, "Basic " + signature::Base64Encode("us:er:pa ss"));
  EXPECT_EQ((*proxy)->Host, "p1");
}

TEST(ProxyFor, RefusesProxiesItCannotSpeak) {
  // Two unsupported schemes, an invalid percent escape and an empty host. Each must give an error,
  // not an empty optional, which would mean connecting directly past the configured proxy.
  for (const char* url : {"socks5://p1:1080", "https://p1:443", "http://bad%zz@p1:3128", "http://:3128"}) {
    EXPECT_FALSE(ProxyFor({url, "", ""}, "cloud.example.com", "443")) << url;
  }
}

}  // namespace
