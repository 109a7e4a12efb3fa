// The cloud session supervisor against the TLS WebSocket test server on the loopback address:
// enrolment, reports, reconnection and the statuses that end it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "activity/journal.hpp"
#include "activity/log.hpp"
#include "crypto/keys.hpp"
#include "db/databases.hpp"
#include "fakes/fake_accounts.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/temp_dir.hpp"
#include "handler/log.hpp"
#include "protocol/message.hpp"
#include "protocol/records.hpp"
#include "service/log.hpp"
#include "service/supervisor.hpp"
#include "signature/base64.hpp"
#include "utils/config.hpp"
#include "utils/device_status.hpp"
#include "utils/flag_watcher.hpp"
#include "websocket/conversation.hpp"
#include "websocket/test_server.hpp"
#include "websocket/tls_certs.hpp"

namespace {

using namespace std::chrono_literals;
using websocket_test::TestServer;

constexpr auto kLimit = 30s;
constexpr const char* kDeviceId = "4C4C4544-0042-3510-8052-B2C04F565931";

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string Envelope(std::string_view channel, const std::string& dataJson) {
  return fmt::format(R"({{"channel":"{}","data":{}}})", channel, dataJson);
}

// The cloud's side of the sessions. The test server echoes every message, so the cloud's
// answers are written through it and come back to the agent as the server's messages; what
// the agent itself sends is recorded here and goes no further.
class ScriptedCloud : public std::enable_shared_from_this<ScriptedCloud> {
 public:
  struct Received {
    int session = 0;
    std::string channel;
    std::string data;
  };
  // Answers (whole envelopes) to one message of the agent.
  using Script = std::function<std::vector<std::string>(const std::string& channel, const std::string& data)>;

  explicit ScriptedCloud(Script script) : script_(std::move(script)) {}

  service::Supervisor::Dial Dial() {
    auto self = shared_from_this();
    return [self](std::string_view uuid, std::string_view tenant, std::string_view domain,
                  std::string_view key) -> core::Result<std::shared_ptr<websocket::ConnectionInterface>> {
      auto real = websocket::GetConnection(uuid, tenant, domain, key);
      if (!real) return core::Fail(real.error());
      std::lock_guard g(self->m_);
      auto conn = std::make_shared<Connection>(*real, self, ++self->sessions_);
      self->current_ = conn;
      return conn;
    };
  }

  std::vector<Received> Messages() const {
    std::lock_guard g(m_);
    return received_;
  }
  int Count(std::string_view channel, int session = 0) const {
    int n = 0;
    for (const auto& r : Messages()) n += r.channel == channel && (session == 0 || r.session == session);
    return n;
  }
  int Sessions() const {
    std::lock_guard g(m_);
    return sessions_;
  }
  template <typename T>
  T Last(std::string_view channel) const {
    auto all = Messages();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->channel == channel) return core::json::Decode<T>(it->data).value();
    }
    ADD_FAILURE() << "nothing received on " << channel;
    return T{};
  }

  // The cloud sends an envelope of its own in the current session.
  void Push(const std::string& envelope) {
    auto conn = Current();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Forward(envelope));
  }
  // From now on the agent's writes fail (the cloud keeps the connection open and silent).
  void FailWrites(bool fail) { failWrites_ = fail; }
  // From now on the cloud takes no more writes: each one hangs until its connection is closed.
  void HoldWrites(bool hold) { holdWrites_ = hold; }
  // The connection drops.
  void Drop() {
    auto conn = Current();
    ASSERT_TRUE(conn);
    (void)conn->Close();
  }

 private:
  class Connection final : public websocket::ConnectionInterface {
   public:
    Connection(std::shared_ptr<websocket::ConnectionInterface> real, std::shared_ptr<ScriptedCloud> cloud, int session)
        : real_(std::move(real)), cloud_(std::move(cloud)), session_(session) {}

    core::Status Close() override {
      {
        std::lock_guard g(closeMu_);
        closed_ = true;
        closedCv_.notify_all();
      }
      return real_->Close();
    }
    core::Result<websocket::Frame> ReadMessage() override {
      for (;;) {
        auto frame = real_->ReadMessage();
        // The server greets every connection with a status of its own; this cloud answers only
        // when asked.
        if (frame && !greeted_ && frame->Data == TestServer::kGreeting) {
          greeted_ = true;
          continue;
        }
        return frame;
      }
    }
    core::Status WriteMessage(int, std::string_view data) override {
      if (cloud_->failWrites_) return core::Fail("websocket write: broken pipe");
      if (cloud_->holdWrites_) {
        std::unique_lock g(closeMu_);
        closedCv_.wait(g, [&] { return closed_; });
        return core::Fail("websocket write: connection reset");
      }
      auto msg = protocol::DecodeMessage(data);
      if (!msg) return core::Fail(msg.error());
      {
        std::lock_guard g(cloud_->m_);
        cloud_->received_.push_back({session_, msg->Channel, msg->Data.text});
      }
      for (const auto& answer : cloud_->script_(msg->Channel, msg->Data.text)) {
        if (auto st = Forward(answer); !st) return st;
      }
      return core::Ok();
    }
    core::Status Forward(const std::string& envelope) {
      std::lock_guard g(writeMu_);
      return real_->WriteMessage(websocket::kTextMessage, envelope);
    }

   private:
    std::shared_ptr<websocket::ConnectionInterface> real_;
    std::shared_ptr<ScriptedCloud> cloud_;
    const int session_;
    bool greeted_ = false;
    std::mutex writeMu_;
    std::mutex closeMu_;
    std::condition_variable closedCv_;
    bool closed_ = false;
  };

  std::shared_ptr<Connection> Current() const {
    std::lock_guard g(m_);
    return current_.lock();
  }

  Script script_;
  mutable std::mutex m_;
  std::vector<Received> received_;
  int sessions_ = 0;
  std::weak_ptr<Connection> current_;  // the agent owns its connections
  std::atomic<bool> failWrites_{false};
  std::atomic<bool> holdWrites_{false};
};

// Fixed facts, so that an unchanged status really is unchanged between sessions.
class FixedFacts final : public service::ReportFacts {
 public:
  core::Result<std::string> Hostname() const override { return std::string("PC-1"); }
  core::Result<sysfacts::cpuInfo> CpuInfo() const override { return sysfacts::cpuInfo{"Test CPU", 2, 4}; }
  core::Result<uint64_t> Memory() const override { return 8ull << 30; }
  core::Result<sysfacts::hwIdInfo> HwIdInfo() const override { return sysfacts::hwIdInfo{"SN-1", kDeviceId}; }
  core::Result<sysfacts::osInfo> OsInfo() const override { return sysfacts::osInfo{"Debian GNU/Linux", "12"}; }
  core::Result<uint64_t> Uptime() const override {
    ++uptimeReads;
    return 1700000000;
  }
  core::Result<sysfacts::storageInfo> StorageInfo() const override { return sysfacts::storageInfo{500000, 1000}; }
  core::Result<bool> IsDiskEncrypted() const override { return false; }
  core::Result<std::string> PrimaryIP() const override { return std::string("10.0.0.2"); }

  mutable std::atomic<int> uptimeReads{0};
};

class CountingSync final : public handler::ISyncService {
 public:
  core::Status SyncUser(bool locally) override {
    (locally ? local : remote)++;
    return core::Ok();
  }
  std::atomic<int> local{0};
  std::atomic<int> remote{0};
};

struct Certs {
  websocket_test::KeyCert ca = websocket_test::MakeCA("Test Root");
  websocket_test::KeyCert server = websocket_test::MakeServerCert(ca, {"localhost"}, {"127.0.0.1"});
};
const Certs& TestCerts() {
  static const Certs certs;
  return certs;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::random_device rd;
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rd());
  return out;
}

class SupervisorSession : public ::testing::Test {
 protected:
  SupervisorSession()
      : certFile_("SSL_CERT_FILE", (d_ / "ca.pem").string()),
        certDir_("SSL_CERT_DIR", (d_ / "no-certs").string()),
        logs_("lib_service=5\nlib_handler=5\nlib_websocket=4\nlib_activity_service=5", [] {
          service::Log();
          handler::Log();
          activity::Log();
        }) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      env_.push_back(std::make_unique<fakes::ScopedEnv>(name, ""));
    }
  }

  void SetUp() override {
    fakes::WriteText(d_ / "ca.pem", TestCerts().ca.certPem);
    std::filesystem::create_directories(d_ / "no-certs");
    utils::ResetConfigCache();
    utils::ResetDeviceStatus();
    utils::Flags().Clear();
    crypto::ResetMasterKeyForTest();
    db::ResetDatabasesForTest();
    ASSERT_TRUE(db::ActivityDb().InitWithPath((d_ / "activity.db").string()));

    // The installation's files: device key, signing key, tenant and the cloud's address.
    const auto k2 = RandomBytes(32);
    d_.Write("k2", std::string(k2.begin(), k2.end()));
    ASSERT_TRUE(crypto::SetPrivateKey(websocket_test::TestDeviceKey().privateKey));
    ASSERT_TRUE(utils::SetConfig("tenant", "acme"));
    ASSERT_TRUE(utils::SetConfig("domain", "127.0.0.1:" + std::to_string(server_.Port())));
    const auto master = RandomBytes(32);
    auto blob = crypto::Encrypt(master, k2);
    ASSERT_TRUE(blob);
    masterKeyText_ = signature::Base64Encode(std::string(blob->begin(), blob->end()));

    // A disabled administrator that only the removal procedure enables.
    users_.accounts().AddAccount("ops", "Ops", /*disabled=*/true);
    users_.accounts().AddToGroup("Administrators", "ops");
  }

  void TearDown() override {
    Stop();
    // A dial the stop left running finishes by itself; let it, before the process moves on.
    EXPECT_TRUE(WaitUntil([&] { return *dialing_ == 0; }));
    db::ResetDatabasesForTest();
    utils::Flags().Clear();
    crypto::ResetMasterKeyForTest();
    utils::ResetDeviceStatus();
    utils::ResetConfigCache();
  }

  // A cloud that delivers the master key and answers the status request with status.
  std::shared_ptr<ScriptedCloud> Cloud(std::string status) {
    return std::make_shared<ScriptedCloud>([this, status](const std::string& channel, const std::string&) {
      std::vector<std::string> answers;
      if (channel == "deviceMetaKey") answers.push_back(Envelope(channel, R"({"key":")" + masterKeyText_ + R"("})"));
      if (channel == "deviceStatus" && !status.empty()) {
        answers.push_back(Envelope(channel, R"({"status":")" + status + R"("})"));
      }
      return answers;
    });
  }

  service::Supervisor::Options Options(const std::shared_ptr<ScriptedCloud>& cloud) {
    service::Supervisor::Options o;
    o.dial = Counted(cloud->Dial());
    o.deviceId = [] { return std::string(kDeviceId); };
    o.syncService = sync_;
    o.facts = facts_;
    o.reportPeriod = 1h;
    o.initWait = kLimit;
    // No delay for the first fastAttempts_ attempts, then the loop rests until the stop, so
    // that no dial is in flight when the test ends.
    o.backoff = [this](int failures) -> std::chrono::nanoseconds {
      std::lock_guard g(m_);
      backoffs_.push_back(failures);
      return static_cast<int>(backoffs_.size()) > fastAttempts_ ? std::chrono::nanoseconds(1h)
                                                                : std::chrono::nanoseconds(0);
    };
    o.uploader.pause = 1h;
    o.initializeVerifierDb = [this] {
      ++verifierDbInits_;
      return core::Ok();
    };
    return o;
  }

  // Counts the dials in progress.
  service::Supervisor::Dial Counted(service::Supervisor::Dial dial) {
    return [dial = std::move(dial), n = dialing_](std::string_view uuid, std::string_view tenant,
                                                  std::string_view domain, std::string_view key) {
      ++*n;
      auto conn = dial(uuid, tenant, domain, key);
      --*n;
      return conn;
    };
  }

  void Start(service::Supervisor::Options o) {
    supervisor_ = std::make_unique<service::Supervisor>(std::move(o));
    thread_ = std::jthread([this] { supervisor_->Run(stop_.get_token()); });
  }
  void Stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<int> Backoffs() {
    std::lock_guard g(m_);
    return backoffs_;
  }
  static bool Flag(utils::Flag f) { return utils::Flags().Get(f); }

  fakes::DataFolder d_;
  fakes::ScopedEnv certFile_;
  fakes::ScopedEnv certDir_;
  std::vector<std::unique_ptr<fakes::ScopedEnv>> env_;
  fakes::LogCapture logs_;
  fakes::ScopedFakeUsers users_;
  // A fresh conversation per test, so no route map is left from another test.
  websocket::ScopedConversation conversation_{std::make_shared<websocket::conversation>()};
  TestServer server_{websocket_test::ServerConfig{TestCerts().server, websocket_test::TestDeviceKey().publicPem}};
  std::string masterKeyText_;
  std::shared_ptr<FixedFacts> facts_ = std::make_shared<FixedFacts>();
  std::shared_ptr<CountingSync> sync_ = std::make_shared<CountingSync>();
  std::atomic<int> verifierDbInits_{0};
  std::shared_ptr<std::atomic<int>> dialing_ = std::make_shared<std::atomic<int>>(0);
  std::mutex m_;
  std::vector<int> backoffs_;
  int fastAttempts_ = 1000;
  std::stop_source stop_;
  std::unique_ptr<service::Supervisor> supervisor_;
  std::jthread thread_;
};

TEST_F(SupervisorSession, EnrolsOnceThenRefreshesTheStatusInLaterSessions) {
  auto cloud = Cloud("updated");
  Start(Options(cloud));

  ASSERT_TRUE(WaitUntil([&] { return Flag(utils::Connected) && cloud->Count("systemStatus") == 1; }));
  EXPECT_EQ(d_.Read("device_status"), "approved");
  EXPECT_EQ(utils::GetDeviceStatus(), "approved");
  EXPECT_TRUE(Flag(utils::MasterKeyReady));
  EXPECT_TRUE(Flag(utils::VerifierDbReady));
  EXPECT_FALSE(crypto::MasterKeyIsEmpty());
  EXPECT_EQ(verifierDbInits_.load(), 1);
  EXPECT_EQ(sync_->remote.load(), 1);
  EXPECT_TRUE(std::filesystem::exists(d_ / "quit_manager")) << "approval records the built-in accounts";
  EXPECT_EQ(cloud->Count("deviceMetaKey", 1), 1);
  EXPECT_EQ(cloud->Count("deviceStatus", 1), 1);
  EXPECT_EQ(cloud->Count("systemInfo", 1), 1);

  // The device identity and tenant went out in the signed handshake.
  auto seen = server_.Handshakes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].signatureValid);
  EXPECT_NE(seen[0].userInfoJson.find(kDeviceId), std::string::npos) << seen[0].userInfoJson;
  EXPECT_NE(seen[0].userInfoJson.find("acme"), std::string::npos) << seen[0].userInfoJson;

  // The system information describes this machine as it is.
  auto info = cloud->Last<protocol::SystemInfo>("systemInfo");
#ifdef _WIN32
  EXPECT_EQ(info.Platform, "Windows");
#else
  EXPECT_EQ(info.Platform, "Linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(info.Arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(info.Arch, "arm64");
#endif
  EXPECT_EQ(info.Hostname, "PC-1");
  EXPECT_EQ(info.AgentVersion, "1.0.0-00203");
  EXPECT_EQ(info.AgentAPIVersion, "0.3.39");
  EXPECT_EQ(info.CPULogicalCores, 4);
  EXPECT_EQ(info.UUID, kDeviceId);
  auto status = cloud->Last<protocol::SystemStatus>("systemStatus");
  EXPECT_EQ(status.Uptime, 1700000000);
  EXPECT_EQ(status.StorageUsage, 1000);
  EXPECT_EQ(status.PrimaryIP, "10.0.0.2");

  // The connection drops: the next session follows without delay, asks only for the status,
  // and sends the system information again but not the unchanged status.
  cloud->Drop();
  ASSERT_TRUE(WaitUntil([&] { return cloud->Sessions() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return Flag(utils::Connected) && facts_->uptimeReads == 2; }));
  // Whatever the reporter queued went out before this marker.
  ASSERT_TRUE(websocket::Conversation().BufferResponse("marker", protocol::GetDeviceStatus{}));
  ASSERT_TRUE(WaitUntil([&] { return cloud->Count("marker") == 1; }));
  EXPECT_EQ(cloud->Count("deviceMetaKey"), 1);
  EXPECT_EQ(cloud->Count("deviceStatus", 2), 1);
  EXPECT_EQ(cloud->Count("systemInfo", 2), 1);
  EXPECT_EQ(cloud->Count("systemStatus"), 1);
  EXPECT_EQ(verifierDbInits_.load(), 1);
  EXPECT_EQ(sync_->remote.load(), 2);
  EXPECT_EQ(Backoffs(), (std::vector<int>{0, 0}));

  Stop();
  EXPECT_FALSE(Flag(utils::Connected));
  EXPECT_TRUE(logs_.Has("[websocketThreads] stopped"));
}

// A write fails while the reader still waits on the open connection: the session can send
// nothing more, so "connected" falls at once (a sign-in then uses the local record) and the
// connection is given up, so the next session follows.
TEST_F(SupervisorSession, ConnectedFallsAsSoonAsTheConversationStopsTakingMessages) {
  auto cloud = Cloud("updated");
  Start(Options(cloud));
  ASSERT_TRUE(WaitUntil([&] { return Flag(utils::Connected) && cloud->Count("systemStatus") == 1; }));

  cloud->FailWrites(true);
  ASSERT_TRUE(websocket::Conversation().BufferResponse("marker", protocol::GetDeviceStatus{}));
  EXPECT_TRUE(WaitUntil([&] { return !Flag(utils::Connected); }));
  cloud->FailWrites(false);
  EXPECT_TRUE(WaitUntil([&] { return cloud->Sessions() == 2 && Flag(utils::Connected); }));
}

// The journal's batch waits in the writer's queue behind a write the cloud never takes, then the
// connection drops: the records stay cached and the next session sends them, once.
TEST_F(SupervisorSession, JournalBatchQueuedWhenTheConnectionDropsGoesOutWithTheNextSessionOnce) {
  auto cloud = Cloud("updated");
  auto o = Options(cloud);
  o.uploader.pause = 0s;
  Start(std::move(o));
  ASSERT_TRUE(WaitUntil([&] { return Flag(utils::Connected) && cloud->Count("systemStatus") == 1; }));
  // What the start recorded has gone out; from here on only the record below is cached.
  ASSERT_TRUE(WaitUntil([&] {
    auto cached = db::ActivityDb().ListActivityCache(10);
    return cached && cached->empty();
  }));
  const int logsBefore = cloud->Count("log");

  auto queuedBatches = [&] {
    const auto messages = logs_.Messages();
    return std::count(messages.begin(), messages.end(), "queued 1 activity records");
  };
  const auto queuedBefore = queuedBatches();
  cloud->HoldWrites(true);
  ASSERT_TRUE(websocket::Conversation().BufferResponse("marker", protocol::GetDeviceStatus{}));
  activity::AddUserSignedOut("Zoë d'Arcy-Lindqvist");
  // Queued behind the held write: logged by the uploader (a journal that deletes on queueing
  // empties the cache instead).
  ASSERT_TRUE(WaitUntil([&] {
    auto cached = db::ActivityDb().ListActivityCache(10);
    return queuedBatches() > queuedBefore || (cached && cached->empty());
  }));
  cloud->Drop();
  ASSERT_TRUE(WaitUntil([&] { return !Flag(utils::Connected); }));
  cloud->HoldWrites(false);

  ASSERT_TRUE(WaitUntil([&] { return cloud->Sessions() == 2 && Flag(utils::Connected); }));
  auto signedOut = [&] {
    int n = 0;
    for (const auto& m : cloud->Messages()) {
      if (m.channel == "log" && m.data.find("d'Arcy-Lindqvist has been forced to sign out") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return signedOut() == 1; })) << "log messages: " << cloud->Count("log") - logsBefore;
  EXPECT_TRUE(WaitUntil([&] {
    auto cached = db::ActivityDb().ListActivityCache(10);
    return cached && cached->empty();
  }));
  // Whatever the agent queues later goes out after anything still pending; no second copy came.
  ASSERT_TRUE(websocket::Conversation().BufferResponse("marker", protocol::GetDeviceStatus{}));
  ASSERT_TRUE(WaitUntil([&] { return cloud->Count("marker", 2) == 1; }));
  EXPECT_EQ(signedOut(), 1);
}

// The cloud changes the status and sends "approve" while the agent's next session is still being
// set up (before the status answer, stale or already the new one): the notification is kept and
// applied once the session's routes are in, so the agent asks again and ends approved. The closed
// session starts no sync: only the next one does.
class SupervisorSetUpRace : public SupervisorSession, public ::testing::WithParamInterface<const char*> {};

TEST_P(SupervisorSetUpRace, ApprovalIsAppliedAndSyncedOnce) {
  const std::string racingAnswer = GetParam();
  auto statusRequests = std::make_shared<std::atomic<int>>(0);
  auto cloud = std::make_shared<ScriptedCloud>([this, statusRequests, racingAnswer](const std::string& channel,
                                                                                    const std::string&) {
    std::vector<std::string> answers;
    if (channel == "deviceMetaKey") answers.push_back(Envelope(channel, R"({"key":")" + masterKeyText_ + R"("})"));
    if (channel == "deviceStatus") {
      const int n = ++*statusRequests;
      if (n == 2) answers.push_back(Envelope("notifyDevice", R"({"action":"approve"})"));
      const std::string status = n == 1 ? "staged" : n == 2 ? racingAnswer : "updated";
      answers.push_back(Envelope(channel, R"({"status":")" + status + R"("})"));
    }
    return answers;
  });
  Start(Options(cloud));
  ASSERT_TRUE(WaitUntil([&] { return Flag(utils::Connected) && d_.Read("device_status") == "staged"; }));
  cloud->Drop();

  EXPECT_TRUE(WaitUntil([&] { return d_.Read("device_status") == "approved" && Flag(utils::Connected); }))
      << "status " << d_.Read("device_status") << " after " << cloud->Sessions() << " sessions";
  EXPECT_EQ(cloud->Sessions(), 3);
  EXPECT_TRUE(logs_.Has("notifyDevice approve from the session set-up applied"));
  EXPECT_TRUE(WaitUntil([&] { return sync_->remote.load() == 1; })) << sync_->remote.load();
  EXPECT_EQ(sync_->remote.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(StatusAnswer, SupervisorSetUpRace, ::testing::Values("staged", "updated"));

// Each way the directory lets go of the device ends the reconnecting for good, after the
// removal procedure (here on the fake accounts) gave the machine back an administrator.
struct Removal {
  const char* name;
  const char* answer;  // to the status request
  const char* pushed;  // an error the cloud sends once the session runs, or nullptr
  const char* finalStatus;
};

class SupervisorRemoval : public SupervisorSession, public ::testing::WithParamInterface<Removal> {};

TEST_P(SupervisorRemoval, StopsReconnecting) {
  const Removal& c = GetParam();
  auto cloud = Cloud(c.answer);
  Start(Options(cloud));
  if (c.pushed) {
    ASSERT_TRUE(WaitUntil([&] { return Flag(utils::Connected); }));
    cloud->Push(Envelope("error", c.pushed));
  }
  ASSERT_TRUE(logs_.WaitFor(std::string("deviceStatus go into ") + c.finalStatus + ", break"));
  EXPECT_EQ(d_.Read("device_status"), c.finalStatus);
  EXPECT_FALSE(users_.accounts().Disabled("ops")) << "the removal procedure ran";
  EXPECT_FALSE(Flag(utils::Connected));
  // A session left running after the status request ends with its connection; no new one follows.
  if (!c.pushed) cloud->Drop();
  Stop();
  EXPECT_EQ(cloud->Sessions(), 1);
  EXPECT_EQ(server_.Handshakes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Directory, SupervisorRemoval,
                         ::testing::Values(Removal{"RemovedAtTheStatusRequest", "console-removed", nullptr, "removed"},
                                           Removal{"RemovedDuringASession", "updated",
                                                   R"({"code":3,"message":"removed"})", "removed"},
                                           Removal{"HardwareUuidTaken", "updated",
                                                   R"({"code":4,"message":"duplicated"})", "device_uuid_duplicated"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed verifier bring-up fails that session's set-up; the next session tries it again
// (the master key is held by then) and the database comes up.
TEST_F(SupervisorSession, FailedVerifierBringUpIsRetriedByTheNextSession) {
  auto cloud = Cloud("updated");
  auto o = Options(cloud);
  o.initializeVerifierDb = [this] {
    if (++verifierDbInits_ == 1) return core::Status(core::Fail("disk I/O error"));
    return core::Ok();
  };
  Start(std::move(o));
  ASSERT_TRUE(WaitUntil([&] { return Flag(utils::Connected); }));
  EXPECT_TRUE(logs_.Has("getInitInfo failed: disk I/O error"));
  EXPECT_EQ(verifierDbInits_.load(), 2);
  EXPECT_TRUE(Flag(utils::VerifierDbReady));
  EXPECT_EQ(cloud->Sessions(), 2);
  EXPECT_EQ(cloud->Count("deviceMetaKey"), 1) << "the master key is asked for once";
  EXPECT_EQ(Backoffs(), (std::vector<int>{0, 1}));

  // Once up, later sessions leave the database alone.
  cloud->Drop();
  ASSERT_TRUE(WaitUntil([&] { return cloud->Sessions() == 3 && Flag(utils::Connected); }));
  EXPECT_EQ(verifierDbInits_.load(), 2);
}

TEST_F(SupervisorSession, RebootNeededOnlyReportsAndWaits) {
  ASSERT_TRUE(utils::SetDeviceStatus("reboot_needed"));
  auto cloud = Cloud("updated");
  Start(Options(cloud));

  ASSERT_TRUE(WaitUntil([&] { return cloud->Messages().size() == 2; }));
  auto got = cloud->Messages();
  EXPECT_EQ(got[0].channel, "systemStatus");
  EXPECT_EQ(got[1].channel, "systemInfo");
  Stop();
  EXPECT_EQ(cloud->Messages().size(), 2u) << "no master key or status request";
  EXPECT_EQ(cloud->Sessions(), 1);
  EXPECT_FALSE(Flag(utils::Connected));
  EXPECT_EQ(utils::GetDeviceStatus(), "reboot_needed");
}

// Failed attempts count towards the back-off.
struct Failure {
  const char* name;
  bool noTenant;  // else nobody listens at the cloud's address
  const char* line;
};

class SupervisorFailure : public SupervisorSession, public ::testing::WithParamInterface<Failure> {};

TEST_P(SupervisorFailure, GrowsTheBackoff) {
  const Failure& c = GetParam();
  if (c.noTenant) {
    std::filesystem::remove(d_ / "tenant");
  } else {
    ASSERT_TRUE(utils::SetConfig("domain", "127.0.0.1:1"));
  }
  utils::ResetConfigCache();
  auto cloud = Cloud("updated");
  fastAttempts_ = 4;
  Start(Options(cloud));
  ASSERT_TRUE(WaitUntil([&] { return Backoffs().size() == 5; }));
  Stop();
  EXPECT_EQ(Backoffs(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(logs_.Contains(c.line));
  EXPECT_EQ(cloud->Sessions(), 0);
}

INSTANTIATE_TEST_SUITE_P(Connecting, SupervisorFailure,
                         ::testing::Values(Failure{"NoTenant", true, "collectConnectionInfo failed: "},
                                           Failure{"NobodyListening", false, "create connection failed: "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupervisorSession, UnansweredStatusRequestEndsTheSessionAndReconnects) {
  ASSERT_TRUE(crypto::DecryptMasterKey(masterKeyText_));
  auto cloud = Cloud("");  // the status never comes
  auto o = Options(cloud);
  o.initWait = 50ms;
  fastAttempts_ = 2;
  Start(std::move(o));
  ASSERT_TRUE(WaitUntil([&] { return Backoffs().size() == 3; }));
  Stop();
  EXPECT_EQ(cloud->Sessions(), 2);
  EXPECT_TRUE(logs_.Has("getInitInfo failed: device status is not ready in time"));
  EXPECT_EQ(Backoffs()[1], 1);
  EXPECT_FALSE(Flag(utils::Connected));
  EXPECT_EQ(cloud->Count("deviceMetaKey"), 0) << "the master key is already held";
}

// A connection that completes only after the stop is closed when it arrives, also when the
// supervisor is long gone by then.
TEST_F(SupervisorSession, StopWhileConnectingReturnsAtOnce) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  struct LateConnection final : websocket::ConnectionInterface {
    std::atomic<bool> closed{false};
    core::Status Close() override {
      closed = true;
      return core::Ok();
    }
    core::Result<websocket::Frame> ReadMessage() override { return core::Fail("closed"); }
    core::Status WriteMessage(int, std::string_view) override { return core::Ok(); }
  };
  auto gate = std::make_shared<Gate>();
  auto late = std::make_shared<LateConnection>();
  auto o = Options(Cloud("updated"));
  o.dial = Counted([gate, late](std::string_view, std::string_view, std::string_view,
                                std::string_view) -> core::Result<std::shared_ptr<websocket::ConnectionInterface>> {
    std::unique_lock lock(gate->m);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
    return late;
  });
  Start(std::move(o));
  {
    std::unique_lock lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, kLimit, [&] { return gate->entered; }));
  }
  Stop();
  supervisor_.reset();
  {
    std::lock_guard lock(gate->m);
    gate->open = true;
    gate->cv.notify_all();
  }
  EXPECT_TRUE(WaitUntil([&] { return late->closed.load(); }));
}

}  // namespace
