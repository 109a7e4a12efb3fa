// The package download over loopback HTTP and HTTPS, on every platform: what it writes, whose
// certificates it trusts, and how stalls, size limits and stops end it.
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auto_update/auto_update.hpp"
#include "fakes/temp_dir.hpp"
#include "websocket/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using websocket_test::CannedResponse;
using websocket_test::FileServer;
using websocket_test::KeyCert;

const std::string kPackage = "package bytes \x01\x02\x03 of build 202";

class DownloadTest : public ::testing::Test {
 protected:
  fakes::TempDir tmp;
  // Loopback requests never go to a proxy from the environment.
  fakes::ScopedEnv noProxy{"no_proxy", "127.0.0.1,localhost"};
  fakes::ScopedEnv noProxyUpper{"NO_PROXY", "127.0.0.1,localhost"};
  fs::path out = tmp / "package";
};

TEST_F(DownloadTest, WritesTheWholeBodyWhateverTheStatus) {
  FileServer server;
  server.Set("/agent.pkg", {200, kPackage});
  server.Set("/empty.pkg", {200, ""});
  server.Set("/error.pkg", {500, "<html>internal error</html>"});
  const struct {
    const char* path;
    std::string written;
  } cases[] = {
      {"/agent.pkg", kPackage},
      {"/empty.pkg", ""},  // an empty body still makes the file
      {"/error.pkg", "<html>internal error</html>"},
      {"/missing.pkg", "<html><body>404 page not found</body></html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove(out);
    ASSERT_TRUE(auto_update::downloadFile(out, server.Url(c.path)));
    EXPECT_EQ(fakes::ReadText(out), c.written);
  }
}

// The trust store is SSL_CERT_FILE's: the development cloud's own CA.
TEST_F(DownloadTest, HttpsTrustsTheRootsOfSslCertFile) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine the TLS handshake with the loopback server fails (WinHTTP error 12157, "
                  "with TLS 1.3 or 1.2 on the server); the cause is not yet known";
#endif
  const KeyCert ca = websocket_test::MakeCA("Package Root");
  const KeyCert otherCa = websocket_test::MakeCA("Other Root");
  const fs::path caFile = tmp / "ca.pem";
  const fs::path otherCaFile = tmp / "other-ca.pem";
  fakes::WriteText(caFile, ca.certPem);
  fakes::WriteText(otherCaFile, otherCa.certPem);
  const struct {
    const char* name;
    KeyCert cert;
    fs::path trusted;
    bool ok;
  } cases[] = {
      {"signed by the file's CA", websocket_test::MakeServerCert(ca, {"localhost"}, {"127.0.0.1"}), caFile, true},
      {"signed by another CA", websocket_test::MakeServerCert(ca, {"localhost"}, {"127.0.0.1"}), otherCaFile, false},
      {"issued for another name", websocket_test::MakeServerCert(ca, {"elsewhere.test"}, {}), caFile, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ScopedEnv certFile("SSL_CERT_FILE", c.trusted.string());
    FileServer server(c.cert);
    server.Set("/agent.pkg", {200, kPackage});
    fs::remove(out);
    auto st = auto_update::downloadFile(out, server.Url("/agent.pkg"));
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Message());
    if (c.ok) {
      EXPECT_EQ(fakes::ReadText(out), kPackage);
    } else {
      EXPECT_THAT(st.error().Message(), HasSubstr("Get \"" + server.Url("/agent.pkg") + "\""));
      EXPECT_FALSE(fs::exists(out)) << "nothing is written from an untrusted server";
    }
  }
}

TEST_F(DownloadTest, FailuresLeaveOnlyAPartialTransfer) {
  FileServer server;
  server.Set("/agent.pkg", {200, kPackage});
  server.Set("/truncated.pkg", {200, kPackage.substr(0, 10), kPackage.size() - 10});
  std::string refused;
  {
    FileServer gone;
    refused = gone.Url("/agent.pkg");
  }
  auto_update::DownloadLimits small;
  small.maxBytes = 10;
  const struct {
    const char* name;
    std::string url;
    auto_update::DownloadLimits limits;
    std::string error;
    std::optional<std::string> left;  // what stays in the file
  } cases[] = {
      {"transfer cut short", server.Url("/truncated.pkg"), {}, "Get \"", kPackage.substr(0, 10)},
      {"larger than allowed", server.Url("/agent.pkg"), small, "package larger than 10 bytes", std::nullopt},
      {"connection refused", refused, {}, "Get \"" + refused + "\"", std::nullopt},
      {"not HTTP", "ftp://127.0.0.1/agent.pkg", {}, "Get \"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(out);
    auto st = auto_update::downloadFile(out, c.url, c.limits);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(fs::exists(out), c.left.has_value());
    if (c.left) {
      EXPECT_EQ(fakes::ReadText(out), *c.left);
    }
  }
}

// No overall time limit, but nothing that stalls holds the thread: a server that stops sending
// halfway, and (where the proxy comes from the environment) a proxy that never answers.
TEST_F(DownloadTest, StalledDownloadsFailAfterTheStallTime) {
  const size_t half = kPackage.size() / 2;
  FileServer server;
  server.Set("/stalled.pkg", {200, kPackage.substr(0, half), kPackage.size() - half, true});
  auto_update::DownloadLimits limits;
  limits.stallTime = 1s;
  struct Case {
    const char* name;
    std::string url;
    std::string proxy;
  };
  std::vector<Case> cases = {{"half the body, then silence", server.Url("/stalled.pkg"), ""}};
#ifndef _WIN32
  // Windows takes its proxy from the system settings, not from the environment.
  const KeyCert ca = websocket_test::MakeCA("Proxy Root");
  websocket_test::TestServer silent({websocket_test::MakeServerCert(ca, {"localhost"}, {}), "", true});
  // The package host is never looked up or reached: the proxy is asked and stays silent.
  cases.push_back({"silent proxy", "https://packages.example.invalid/agent.pkg",
                   "http://127.0.0.1:" + std::to_string(silent.Port())});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ScopedEnv httpsProxy("https_proxy", c.proxy);
    fakes::ScopedEnv httpsProxyUpper("HTTPS_PROXY", c.proxy);
    fs::remove(out);
    const auto start = std::chrono::steady_clock::now();
    auto st = auto_update::downloadFile(out, c.url, limits);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("Get \""));
    // The stall limit plus a margin for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, limits.stallTime + 20s);
  }
}

// A stop (the service's, or the end of the session that asked) ends a stalled download at once.
TEST_F(DownloadTest, StopEndsAStalledDownloadWithinSeconds) {
  const size_t half = kPackage.size() / 2;
  FileServer server;
  server.Set("/stalled.pkg", {200, kPackage.substr(0, half), kPackage.size() - half, true});
  std::stop_source stop;
  auto_update::DownloadLimits limits;
  limits.stallTime = 1h;
  limits.stops = {std::stop_token{}, stop.get_token()};
  auto download =
      std::async(std::launch::async, [&] { return auto_update::downloadFile(out, server.Url("/stalled.pkg"), limits); });
  // Half the package has arrived; then nothing more.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::error_code ec;
  while (fs::file_size(out, ec) != half && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(download.wait_for(0s), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(download.wait_for(60s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto st = download.get();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("download abandoned at stop"));
}

}  // namespace
