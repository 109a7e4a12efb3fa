#pragma once
// A pipe served by the real handshake and actions, a directory double behind the login broker,
// and a client that plays the sign-in side of the exchange with the project's SRP engine.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <vector>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "crypto/keys.hpp"
#include "db/databases.hpp"
#include "fakes/temp_dir.hpp"
#include "ipc/actions.hpp"
#include "ipc/channel.hpp"
#include "ipc/encrypted_channel.hpp"
#include "ipc/guess_throttle.hpp"
#include "ipc/handshake.hpp"
#include "ipc/pipe_thread.hpp"
#include "ipc/server.hpp"
#include "login_manager/login_manager.hpp"
#include "signature/base64.hpp"
#include "srp/password.hpp"
#include "srp/srp.hpp"
#include "test_support.hpp"
#include "user/names.hpp"
#include "utils/config.hpp"
#include "utils/flag_watcher.hpp"

namespace ipc_test {

using Json = core::json::Json;

inline std::string B64(const srp::Bytes& b) {
  return signature::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
inline srp::Bytes UnB64(const Json& j) {
  if (!j.is_string()) return {};
  auto b = signature::Base64Decode(j.get<std::string>());
  return b ? *b : srp::Bytes{};
}

// A directory user with a real verifier (few PBKDF2 rounds, to keep tests quick).
inline db::UserCtx DirectoryUser(const std::string& id, const std::string& name, const std::string& password,
                                 const std::string& status = "Active") {
  auto pv = srp::MakePasswordVerifier(password, srp::kMinPBKDF2Iterations);
  EXPECT_TRUE(pv);
  db::UserCtx u;
  u.UserID = id;
  u.Username = name;
  u.HashType = pv->hashType;
  u.HashMeta = pv->hashMeta;
  u.SrpVerifier = pv->verifierHex;
  u.SrpSalt = pv->saltHex;
  u.UserStatus = status;
  return u;
}

// The directory as the broker would deliver it: a known name gives its record, an unknown
// one times out.
class DirectoryBroker final : public login_manager::ILoginManager {
 public:
  void Add(const db::UserCtx& u) {
    std::lock_guard l(m_);
    users_[u.Username] = u;
  }
  void Remove(const std::string& name) {
    std::lock_guard l(m_);
    users_.erase(name);
  }
  void Forbid(const std::string& name) {
    std::lock_guard l(m_);
    forbidden_[name] = true;
  }
  // The directory answers that it does not know the name.
  void Unknown(const std::string& name) {
    std::lock_guard l(m_);
    unknown_.push_back(name);
  }
  void Done(const db::UserCtx&, bool) override {}
  core::Result<db::UserCtx> Request(std::string_view username, std::chrono::nanoseconds timeout) override {
    ++requests;
    lastTimeout = timeout;
    std::unique_lock l(m_);
    for (const auto& [name, forbidden] : forbidden_) {
      if (user::SameUsername(name, username)) return core::Fail(core::kUserForbidden);
    }
    for (const auto& name : unknown_) {
      if (user::SameUsername(name, username)) return core::Fail(login_manager::kUserNotFound);
    }
    for (const auto& [name, u] : users_) {
      if (user::SameUsername(name, username)) return u;
    }
    l.unlock();
    if (waitsOut) std::this_thread::sleep_for(timeout);
    return core::Fail(core::kLoginRequestTimeout);
  }
  std::atomic<int> requests{0};
  std::atomic<std::chrono::nanoseconds> lastTimeout{};
  std::atomic<bool> waitsOut{false};  // an unknown name takes the whole timeout, as a silent directory

 private:
  std::mutex m_;
  std::map<std::string, db::UserCtx> users_;
  std::map<std::string, bool> forbidden_;
  std::vector<std::string> unknown_;
};

// A pipe client whose channel can take the encryption layer like the agent's side.
class PipeClient {
 public:
  explicit PipeClient(const std::filesystem::path& path)
      : conn_(Dial(path)), framed_(*conn_, ipc::kDelimiter), channel_(framed_) {}

  void Send(std::string_view message) {
    auto st = channel_.Write(message);
    EXPECT_TRUE(st) << st.error().Message();
  }
  // Bytes below every layer, delimiter added.
  void SendFrame(std::string_view frame) { ASSERT_TRUE(framed_.Write(frame)); }
  // The next reply parsed, or null when the stream ended or the reply is not JSON.
  Json Recv() {
    auto r = channel_.Read();
    if (!r || !*r) return nullptr;
    auto j = core::json::Parse(**r);
    return j ? *j : Json(nullptr);
  }
  Json Call(const Json& message) {
    Send(core::json::Encode(message));
    return Recv();
  }
  bool Ended() {
    auto r = framed_.Read();
    return !r || !*r;
  }
  void Encrypt(const srp::Bytes& key) {
    auto layer = ipc::NewEncryptedChannel(key);
    ASSERT_TRUE(layer);
    channel_.AddPipe(std::move(*layer));
  }

 private:
  std::unique_ptr<platform::LocalConnection> conn_;
  ipc::StringIpc framed_;
  ipc::ChannelPipe channel_;
};

// Every reply of one sign-in attempt; the later ones are null when the exchange stopped.
struct SignIn {
  Json auth, exchange, challenge, check;
  std::optional<srp::Bytes> key;
};

struct SignInOptions {
  std::optional<srp::Bytes> a;      // replaces the client's A
  bool wrongProof = false;          // sends a proof of the right length that does not match
  std::optional<bool> forceCheck;   // sends this "check" whatever the server proved
  std::function<void()> beforeProof;  // runs once the exchange has reached the proof
};

// The client side of the exchange; on success the connection is switched to encryption.
inline SignIn RunSignIn(PipeClient& c, const std::string& name, const std::string& password,
                        const SignInOptions& opt = {}) {
  SignIn r;
  r.auth = c.Call({{"action", "auth"}, {"data", {{"username", name}}}});
  if (!r.auth.is_object() || r.auth["success"] != true) return r;
  const auto salt = UnB64(r.auth["s_base64"]);
  const std::string userID = r.auth["user_id"];
  auto x = srp::PasswordToX(password, salt, r.auth["hash_type"].get<std::string>(),
                            r.auth["hash_meta"].get<std::string>());
  EXPECT_TRUE(x);
  auto [client, err] =
      srp::NewSRPClient(srp::RegisteredGroup(srp::kPasswordGroup), x ? *x : srp::BigInt(1), srp::PipeMultiplier());
  EXPECT_TRUE(err);
  r.exchange = c.Call({{"A_base64", B64(opt.a.value_or(client.EphemeralPublic().ToBytes()))}});
  if (r.exchange["success"] != true) return r;
  EXPECT_TRUE(client.SetOthersPublic(srp::BigInt::FromBytes(UnB64(r.exchange["B_base64"]))));
  EXPECT_TRUE(client.Key());
  auto proof = client.ClientProofBeforeServer(salt, userID);
  EXPECT_TRUE(proof);
  srp::Bytes sent = proof ? *proof : srp::Bytes(32);
  if (opt.wrongProof) sent[0] ^= 1;
  if (opt.beforeProof) opt.beforeProof();
  r.challenge = c.Call({{"M_base64", B64(sent)}});
  const bool proved = r.challenge["success"] == true && client.GoodServerProof(UnB64(r.challenge["server_M_base64"]));
  if (r.challenge["success"] != true && !opt.forceCheck) return r;
  r.check = c.Call({{"check", opt.forceCheck.value_or(proved)}});
  if (r.check["success"] == true) {
    auto key = client.Key();
    EXPECT_TRUE(key);
    r.key = *key;
    c.Encrypt(*key);
  }
  return r;
}

// The throttle's time: sleeping moves it on at once, unless the test holds the sleepers until it
// lets them go.
class FakeThrottleClock final : public ipc::ThrottleClock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard l(m_);
    return now_;
  }
  void Sleep(std::chrono::nanoseconds d) override {
    std::unique_lock l(m_);
    sleeps_.push_back(d);
    ++asleep_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_; });
    --asleep_;
    now_ += d;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard l(m_);
    now_ += d;
  }
  void Hold() {
    std::lock_guard l(m_);
    held_ = true;
  }
  void Release() {
    std::lock_guard l(m_);
    held_ = false;
    cv_.notify_all();
  }
  int Asleep() {
    std::lock_guard l(m_);
    return asleep_;
  }
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard l(m_);
    return sleeps_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  bool held_ = false;
  int asleep_ = 0;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

inline Json ErrorOf(int code, const std::string& reason) { return Json{{"code", code}, {"reason", reason}}; }

// The agent's pipe with its real handshake and actions, a data folder and the broker double.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetConfigCache();
    utils::Flags().Clear();
    crypto::ResetMasterKeyForTest();
    auto protocol = std::make_shared<ipc::Protocol>();
    protocol->routes = ipc::BuildRouter(handlers_);
    protocol->auth.handshake = ipc::srpHandshake;
    protocol->auth.newLayer = ipc::NewEncryptedChannel;
    auto s = ipc::Server::NewServer("signin-pipe", protocol);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = *s;
    loop_ = std::jthread([s = server_] {
      while (s->Handle()) {
      }
    });
  }
  void TearDown() override {
    if (server_) (void)server_->Close(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (loop_.joinable()) loop_.join();
    db::ResetDatabasesForTest();
    crypto::ResetMasterKeyForTest();
    utils::Flags().Clear();
    utils::ResetConfigCache();
  }

  std::filesystem::path Path() const { return dir_ / "signin-pipe"; }

  // The device's keys: a device key file, a delivered master key and the random key stored
  // under it in random.db (open, as the agent has it after start).
  srp::Bytes InstallRandomKey() {
    srp::Bytes device(16, 0x2B), master(32, 0x4D), random(32);
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i * 7 + 1);
    fakes::WriteText(data_.path() / "k2", std::string(device.begin(), device.end()));
    auto delivered = crypto::Encrypt(master, device);
    EXPECT_TRUE(delivered && crypto::DecryptMasterKey(B64(*delivered)));
    OpenRandomDb();
    auto blob = crypto::Encrypt(random, master);
    EXPECT_TRUE(blob && db::RandomDb().StoreRandomKeyByMaster(*blob));
    return random;
  }
  void OpenRandomDb() { ASSERT_TRUE(db::RandomDb().InitWithPath((data_.path() / "random.db").string())); }

  // The user in the local databases, as a sync would have left it.
  void StoreLocally(const db::UserCtx& u) {
    OpenRandomDb();
    auto key = crypto::NewProtector();
    srp::Bytes k(32, 0x11);
    ASSERT_TRUE(key->Set(k));
    ASSERT_TRUE(db::VerifierDb().InitWithPath(*key, ":memory:"));
    db::RandomDbUserCtx r{u.UserID, u.Username, u.Username, false, u.HashType, u.HashMeta, 0};
    ASSERT_TRUE(db::RandomDb().InsertUser(std::vector{r}));
    ASSERT_TRUE(db::VerifierDb().Insert(std::vector{u}));
  }

  LogCapture log_;
  fakes::DataFolder data_;
  PipeDir dir_;
  std::shared_ptr<DirectoryBroker> broker_ = std::make_shared<DirectoryBroker>();
  login_manager::ScopedLoginManager scopedBroker_{broker_};
  std::shared_ptr<FakeThrottleClock> throttleClock_ = std::make_shared<FakeThrottleClock>();
  ipc::ScopedGuessThrottle scopedThrottle_{std::make_shared<ipc::GuessThrottle>(throttleClock_)};
  ipc::Handlers handlers_ = ipc::DefaultHandlers();
  std::shared_ptr<ipc::Server> server_;
  std::jthread loop_;
};

}  // namespace ipc_test
