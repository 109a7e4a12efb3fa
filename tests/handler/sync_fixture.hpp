#pragma once
// The user sync on the fake account platform with real databases in a temporary data folder:
// verifier, random-key and activity databases open, a recording conversation and login
// broker installed, the host name "PC-1", and lib_handler logging at debug level to a file.
#include <gtest/gtest.h>

#include "user/user_ctx.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "activity/journal.hpp"
#include "activity/pending.hpp"
#include "crypto/protector.hpp"
#include "db/databases.hpp"
#include "fakes/fake_accounts.hpp"
#include "fakes/temp_dir.hpp"
#include "handler/log.hpp"
#include "handler/sync_service.hpp"
#include "logger/logger.hpp"
#include "login_manager/login_manager.hpp"
#include "platform/system_facts.hpp"
#include "protocol/records.hpp"
#include "user/user.hpp"
#include "utils/config.hpp"
#include "fakes/fake_conversation.hpp"

namespace sync_test {

// Records every delivery instead of waking anyone.
class RecordingBroker final : public login_manager::ILoginManager {
 public:
  struct Call {
    std::string username;
    bool forbidden = false;
    db::UserCtx record;
    bool notFound = false;
  };
  void Done(const db::UserCtx& record, bool forbidden) override {
    std::lock_guard g(m_);
    calls_.push_back({record.Username, forbidden, record});
  }
  void NotFound(const db::UserCtx& record) override {
    std::lock_guard g(m_);
    calls_.push_back({record.Username, true, record, true});
  }
  core::Result<db::UserCtx> Request(std::string_view, std::chrono::nanoseconds) override {
    return core::Fail(core::kLoginRequestTimeout);
  }
  std::vector<Call> Calls() const {
    std::lock_guard g(m_);
    return calls_;
  }

 private:
  mutable std::mutex m_;
  std::vector<Call> calls_;
};

// A directory record with distinct secrets per user.
inline protocol::UserInfo Info(std::string id, std::string name, std::string privilege = "general",
                               std::string status = "Active") {
  protocol::UserInfo u;
  u.UserID = std::move(id);
  u.Username = std::move(name);
  u.DisplayName = "Display " + u.Username;
  u.HashType = "pbkdf2";
  u.HashMeta = "meta-" + u.UserID;
  u.SrpVerifier = "verifier-" + u.UserID;
  u.SrpSalt = "salt-" + u.UserID;
  u.UserStatus = std::move(status);
  u.UID = 1001;
  u.GID = 1001;
  u.TOTPKey = "totp-" + u.UserID;
  u.Privilege = std::move(privilege);
  u.Version = 7;
  return u;
}

inline db::UserCtx Ctx(const protocol::UserInfo& info) { return user::ToUserCtx(info); }

class SyncTest : public ::testing::Test {
 protected:
  SyncTest()
      : accountsEnv_("ORBIX_ACCOUNTS_ROOT", accountsRoot_.path().string()),
        procEnv_("ORBIX_PROCFS_ROOT", procRoot_.path().string()) {
    // The verifier file is granted to the agent's account, looked up in this root.
    fakes::WriteText(accountsRoot_ / "etc/passwd",
                     "root:x:0:0:root:/root:/bin/sh\nvelkornaccount:x:4242:4242::/nonexistent:/bin/false\n");
    fakes::WriteText(accountsRoot_ / "etc/group", "root:x:0:\nvelkornaccount:x:4242:\n");
    fakes::WriteText(procRoot_ / "sys/kernel/hostname", "PC-1\n");
  }

  void SetUp() override {
    handler::Log();
    fakes::WriteText(logDir_ / "component.debug", "lib_handler=5\n");
    logger::ResetLogPathAndLogLevel((logDir_ / "service.log").string(), (logDir_ / "component.debug").string());
    utils::ResetConfigCache();
    handler::ResetSyncStateForTest();
    handler::SetSyncLockWaitForTest(std::chrono::seconds(5));
    activity::ResetHostNameForTest();
    activity::PendingActivity().Set(false);
    db::ResetDatabasesForTest();

    std::random_device rd;
    std::vector<std::uint8_t> bytes(32);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
    key_ = crypto::NewProtector();
    ASSERT_TRUE(key_->Set(bytes));
#ifdef _WIN32
    // Wine has no encrypting file system and no certificate for the agent's account, so the
    // file system's protection cannot grant the verifier file: the page cipher stands in.
    d.Write("file_protection", "agent");
    utils::ResetConfigCache();
#endif
    auto opened = db::VerifierDb().InitWithPath(*key_, (d / "data/verifier.db").string());
    ASSERT_TRUE(opened) << opened.error().Message();
    ASSERT_TRUE(db::RandomDb().InitWithPath((d / "random.db").string()));
    ASSERT_TRUE(db::ActivityDb().InitWithPath((d / "activity.db").string()));
  }

  void TearDown() override {
    db::ResetDatabasesForTest();
    handler::ResetSyncStateForTest();
    handler::SetSyncLockWaitForTest(std::chrono::seconds(5));
    activity::ResetHostNameForTest();
    activity::PendingActivity().Set(false);
    utils::ResetConfigCache();
    logger::ResetForTest();
  }

  fakes::FakeAccounts& accounts() { return users_.accounts(); }

  // Closes the three databases and opens them again from their files, as a restarted agent
  // would: what reads back afterwards was stored.
  void ReopenDatabases() {
    db::ResetDatabasesForTest();
    auto opened = db::VerifierDb().InitWithPath(*key_, (d / "data/verifier.db").string());
    ASSERT_TRUE(opened) << opened.error().Message();
    ASSERT_TRUE(db::RandomDb().InitWithPath((d / "random.db").string()));
    ASSERT_TRUE(db::ActivityDb().InitWithPath((d / "activity.db").string()));
  }

  // An account as the sync adopts it: in the users group, enabled.
  void AddAccount(const std::string& name, bool admin = false, bool disabled = false) {
    accounts().AddAccount(name, "", disabled);
    accounts().AddToGroup(admin ? "Administrators" : "Users", name);
  }

  // Stores a record in both databases as an earlier sync would have.
  void Store(const protocol::UserInfo& info, bool pwDirty = false, std::int64_t lastLogin = 0) {
    const db::UserCtx row = Ctx(info);
    ASSERT_TRUE(db::VerifierDb().Insert(std::span<const db::UserCtx>(&row, 1)));
    db::RandomDbUserCtx r{info.UserID, info.Username, info.DisplayName, pwDirty, info.HashType, info.HashMeta,
                          lastLogin};
    ASSERT_TRUE(db::RandomDb().InsertUser(std::span<const db::RandomDbUserCtx>(&r, 1)));
  }

  static std::vector<std::string> VerifierIDs() {
    auto list = db::VerifierDb().ListUsers();
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> ids;
    if (list) {
      for (const auto& u : *list) ids.push_back(u.UserID);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static std::vector<std::string> RandomIDs() {
    auto list = db::RandomDb().ListUsers();
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> ids;
    if (list) {
      for (const auto& u : *list) ids.push_back(u.UserID);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Journal entries as "event arg0 arg1 ...", in recording order.
  // Windows: the computer's own name, which a test cannot replace, stands for "PC-1".
  static std::string OwnHostName() {
#ifdef _WIN32
    static const std::string host = platform::ReadHostName().value_or("PC-1");
    return host;
#else
    return "PC-1";
#endif
  }

  static std::vector<std::string> Journal() {
    auto list = db::ActivityDb().ListActivityCache(100000);
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    if (!list) return out;
    for (const auto& a : *list) {
      std::string line = a.Event;
      if (a.DisplayArgs) {
        for (const auto& arg : *a.DisplayArgs) line += " " + (arg == OwnHostName() ? std::string("PC-1") : arg);
      }
      out.push_back(line);
    }
    return out;
  }

  std::vector<fakes::FakeConversation::Sent> Sent() const { return conversation_->SentMessages(); }
  fakes::FakeConversation& conversation() { return *conversation_; }
  std::vector<RecordingBroker::Call> Woken() const { return broker_->Calls(); }

  std::string LogText() const { return fakes::ReadText(logDir_ / "service.log"); }
  bool Logged(const std::string& s) const { return LogText().find(s) != std::string::npos; }

  fakes::DataFolder d;

 protected:
  // The folder ORBIX_ACCOUNTS_ROOT names; tests on the Linux platform fill it with accounts.
  const std::filesystem::path& AccountsRoot() const { return accountsRoot_.path(); }

 private:
  fakes::TempDir accountsRoot_;
  fakes::ScopedEnv accountsEnv_;
  fakes::TempDir procRoot_;
  fakes::ScopedEnv procEnv_;
#ifdef _WIN32
  // The verifier file is granted to the agent's account, which the system must find: Wine finds
  // only its well-known accounts and the current user, named from WINEUSERNAME.
  fakes::ScopedEnv proxyAccount_{"WINEUSERNAME", "velkornaccount"};
#endif
  fakes::TempDir logDir_;
  std::unique_ptr<crypto::Protector> key_;
  fakes::ScopedFakeUsers users_;
  std::shared_ptr<fakes::FakeConversation> conversation_ =
      std::make_shared<fakes::FakeConversation>();
  websocket::ScopedConversation scopedConversation_{conversation_};
  std::shared_ptr<RecordingBroker> broker_ = std::make_shared<RecordingBroker>();
  login_manager::ScopedLoginManager scopedBroker_{broker_};
};

}  // namespace sync_test
