// The device-control handlers on a recording conversation, the fake account platform and a
// temporary data folder.
#include "handler/device_handlers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/keys.hpp"
#include "db/databases.hpp"
#include "fakes/fake_accounts.hpp"
#include "fakes/fake_conversation.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/temp_dir.hpp"
#include "handler/log.hpp"
#include "signature/base64.hpp"
#include "utils/config.hpp"
#include "utils/device_status.hpp"
#include "utils/flag_watcher.hpp"

namespace {

// Notes the argument before deciding the answer, so a failing call is recorded as well. There is
// no lock, so it fits handlers that finish the sync before Handle returns.
class RecordingSync final : public handler::ISyncService {
 public:
  core::Status SyncUser(bool locally) override {
    calls.push_back(locally);
    if (fail) return core::Fail("boom");
    return core::Ok();
  }
  std::vector<bool> calls;
  bool fail = false;
};

// The handlers work on process-wide state: flags, status, master key, database and conversation.
// The fixture resets or replaces each of these, so tests must not run side by side in one process.
class DeviceHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetConfigCache();
    utils::ResetDeviceStatus();
    utils::Flags().Clear();
    crypto::ResetMasterKeyForTest();
    db::ResetDatabasesForTest();
    // The database lives in this test's own folder, so its event list starts empty. A failure here
    // skips the test body, while TearDown still runs.
    ASSERT_TRUE(db::ActivityDb().InitWithPath((d_ / "activity.db").string()));
    // A disabled administrator: only the removal procedure enables it.
    users_.accounts().AddAccount("ops", "Ops", /*disabled=*/true);
    users_.accounts().AddToGroup("Administrators", "ops");
  }
  // Runs before the members are destroyed, so the database is reset while its temporary folder
  // still exists.
  void TearDown() override {
    db::ResetDatabasesForTest();
    crypto::ResetMasterKeyForTest();
    utils::Flags().Clear();
    utils::ResetDeviceStatus();
    utils::ResetConfigCache();
  }

  // Names of the stored events, 100 rows at most. A failed listing fails the test and gives an
  // empty list.
  std::vector<std::string> Events() {
    auto rows = db::ActivityDb().ListActivityCache(100);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Event);
    }
    return out;
  }
  // Stays true once removal has run, until Fresh disables the account again.
  bool RemovalRan() { return !users_.accounts().Disabled("ops"); }
  // Between the cases of a table: nothing stored, set or recorded yet.
  void Fresh() {
    // Events, log text and the conversation's close count survive Fresh, which is why the table
    // tests compare counts taken before and after each case.
    utils::ResetDeviceStatus();
    utils::Flags().Clear();
    // remove_all, because BreakStatusFile may have left a folder under this name.
    std::filesystem::remove_all(d_ / "device_status");
    std::filesystem::remove(d_ / "quit_manager");
    ASSERT_TRUE(users_.accounts().SetAccountDisabled("ops", true));
  }
  // Counts matches over the whole log so far. The search resumes one character after each hit, so
  // overlapping matches count too: "aa" occurs twice in "aaa".
  int Occurrences(const std::string& text) const {
    const std::string log = logs_.Text();
    int n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }
  int ApprovedEvents() {
    auto events = Events();
    return static_cast<int>(std::count(events.begin(), events.end(), "agent_approved"));
  }
  bool Tracked() { return std::filesystem::exists(d_ / "quit_manager"); }
  // The stored status can no longer be written.
  void BreakStatusFile() {
    // A folder with the file's name takes its place, so opening it for writing fails. The file
    // must go first, or the folder could not be created.
    std::filesystem::remove(d_ / "device_status");
    std::filesystem::create_directories(d_ / "device_status");
  }
  static bool Flag(utils::Flag f) { return utils::Flags().Get(f); }

  // Members are built in this order and destroyed in reverse. The data folder comes first, so its
  // environment variable is set before the logger is made and outlives everything below it.
  fakes::DataFolder d_;
  fakes::LogCapture logs_{"lib_handler=5", [] { handler::Log(); }};
  std::shared_ptr<fakes::FakeConversation> conversation_ = std::make_shared<fakes::FakeConversation>();
  // Needs conversation_ already built, so it must stay below it.
  websocket::ScopedConversation scoped_{conversation_};
  fakes::ScopedFakeUsers users_;
};

// Each row gives the received word, the status before it, and the expected effects. "updated" over
// "staged" stores "approved" and adds one event; the same word over "approved" adds none, yet the
// quit_manager file is still created.
TEST_F(DeviceHandlers, DeviceStatusTranslatesAndStoresTheCloudsWord) {
  const struct {
    const char* received;
    const char* before;
    const char* stored;
    bool approvedEvent;
    bool tracked;
    bool removal;
  } cases[] = {
      {"updated", "staged", "approved", true, true, false},
      {"non-updated", "staged", "approved", true, true, false},
      {"updated", "approved", "approved", false, true, false},
      {"console-removed", "approved", "removed", false, false, true},
      {"staged", "init", "staged", false, false, false},
      {"reboot_needed", "approved", "reboot_needed", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.received) + " over " + c.before);
    Fresh();
    ASSERT_TRUE(utils::SetDeviceStatus(c.before));
    // Earlier rows leave their events in the database, so only the growth counts.
    const int approvedBefore = ApprovedEvents();

    handler::DeviceStatus().Handle(std::string(R"({"status":")") + c.received + R"("})");

    // The file must hold the bare word, with no newline or quotes around it.
    EXPECT_EQ(d_.Read("device_status"), c.stored);
    EXPECT_EQ(utils::GetDeviceStatus(), c.stored);
    EXPECT_TRUE(Flag(utils::DeviceStatusReady));
    EXPECT_EQ(ApprovedEvents() - approvedBefore, c.approvedEvent ? 1 : 0);
    EXPECT_EQ(Tracked(), c.tracked);
    EXPECT_EQ(RemovalRan(), c.removal);
  }
}

TEST_F(DeviceHandlers, DeviceStatusThatCannotBeStoredLeavesTheStatusNotReady) {
  // No status has been stored yet in this test; removing a file that is not there is no error.
  BreakStatusFile();
  handler::DeviceStatus().Handle(R"({"status":"staged"})");
  EXPECT_FALSE(Flag(utils::DeviceStatusReady));
  EXPECT_TRUE(logs_.Contains("Fail to SetDeviceStatus: "));
}

// Both blobs wrap the same master key and differ only in the key used to encrypt them, so the
// outcome depends on decryption alone.
TEST_F(DeviceHandlers, DeviceMetaKeyHoldsTheMasterKeyOnlyWhenItDecrypts) {
  std::random_device rd;
  std::vector<uint8_t> k2(32), master(32);
  for (auto& b : k2) b = static_cast<uint8_t>(rd());
  for (auto& b : master) b = static_cast<uint8_t>(rd());
  // Written as 32 raw bytes, before the first Handle call needs it.
  d_.Write("k2", std::string(k2.begin(), k2.end()));
  auto blob = crypto::Encrypt(master, k2);
  ASSERT_TRUE(blob);
  const std::string good = signature::Base64Encode(std::string(blob->begin(), blob->end()));
  std::vector<uint8_t> otherKey(32, 7);
  auto foreign = crypto::Encrypt(master, otherKey);
  ASSERT_TRUE(foreign);
  const std::string bad = signature::Base64Encode(std::string(foreign->begin(), foreign->end()));

  // The undecryptable blob goes first: an empty master key then proves that nothing was kept from
  // it, and the second call proves that a failure does not block a later good key.
  handler::DeviceMetaKey().Handle(R"({"key":")" + bad + R"("})");
  EXPECT_FALSE(Flag(utils::MasterKeyReady));
  EXPECT_TRUE(crypto::MasterKeyIsEmpty());
  EXPECT_TRUE(logs_.Contains("DecryptMasterKey failed: "));

  handler::DeviceMetaKey().Handle(R"({"key":")" + good + R"("})");
  EXPECT_TRUE(Flag(utils::MasterKeyReady));
  EXPECT_FALSE(crypto::MasterKeyIsEmpty());
  EXPECT_TRUE(logs_.Has("master key ready"));
  EXPECT_FALSE(logs_.Contains(good)) << "the key is never logged";
}

// Codes 3 and 4 end the device with different stored words, and code 5 changes nothing. The third
// row repeats code 3 with an unwritable status: the close and the removal must happen all the
// same.
TEST_F(DeviceHandlers, ErrorCodesThatEndTheDeviceCloseAndRemove) {
  const struct {
    int code;
    bool storable;
    const char* stored;  // nullptr: unchanged
    bool ends;
  } cases[] = {
      {3, true, "removed", true},
      {4, true, "device_uuid_duplicated", true},
      {3, false, nullptr, true},
      {5, true, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << (c.storable ? "" : ", status not storable"));
    Fresh();
    ASSERT_TRUE(utils::SetDeviceStatus("approved"));
    // Must follow SetDeviceStatus, which could not store "approved" once the file is broken.
    if (!c.storable) BreakStatusFile();
    const int closes = conversation_->Closes();
    const int storeFailures = Occurrences("set device status failed: ");

    // Doubled braces are fmt's escape for single ones: code 3 gives
    // {"code":3,"message":"m","timestamp":1}.
    handler::Error().Handle(fmt::format(R"({{"code":{},"message":"m","timestamp":1}})", c.code));

    // When the store fails, the getter must still answer "approved", although the file that held
    // it is gone.
    EXPECT_EQ(utils::GetDeviceStatus(), c.stored ? c.stored : "approved");
    // In the unstorable case device_status is a folder, so there is no text to compare.
    if (c.storable) {
      EXPECT_EQ(d_.Read("device_status"), c.stored ? c.stored : "approved");
    }
    EXPECT_EQ(conversation_->Closes() - closes, c.ends ? 1 : 0);
    EXPECT_EQ(RemovalRan(), c.ends);
    EXPECT_EQ(Occurrences("set device status failed: ") - storeFailures, c.storable ? 0 : 1);
  }
}

// "fullsync" must call the sync service once, with false, and leave the conversation open.
// "approve" and "remove" close it without a sync, while an empty or unlisted action does neither.
TEST_F(DeviceHandlers, NotifyDeviceActions) {
  const struct {
    const char* action;
    std::vector<bool> syncs;
    int closes;
  } cases[] = {
      {"fullsync", {false}, 0}, {"approve", {}, 1}, {"remove", {}, 1}, {"", {}, 0}, {"reboot", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // A new recorder for each row, so calls can be compared whole; the conversation is shared, so
    // its closes are compared by difference.
    auto sync = std::make_shared<RecordingSync>();
    const int closes = conversation_->Closes();
    handler::NotifyDevice(sync).Handle(std::string(R"({"action":")") + c.action + R"("})");
    EXPECT_EQ(sync->calls, c.syncs);
    EXPECT_EQ(conversation_->Closes() - closes, c.closes);
  }
  auto failing = std::make_shared<RecordingSync>();
  failing->fail = true;
  handler::NotifyDevice(failing).Handle(R"({"action":"fullsync"})");
  // Has compares the whole message, so the sync's own error text "boom" must end the line.
  EXPECT_TRUE(logs_.Has("Fail to do Sync3, boom"));
}

// Data that is not a record gives each handler's parse-failure line and nothing else.
TEST_F(DeviceHandlers, DataThatIsNotARecordOnlyLogs) {
  auto sync = std::make_shared<RecordingSync>();
  const struct {
    const char* line;
    std::function<void(std::string_view)> handle;
  } cases[] = {
      {"Fail to parse command: ", [](std::string_view d) { handler::Command().Handle(d); }},
      {"Fail to parse device meta key: ", [](std::string_view d) { handler::DeviceMetaKey().Handle(d); }},
      {"Fail to parse device status: ", [](std::string_view d) { handler::DeviceStatus().Handle(d); }},
      {"Fail to parse device upgrade: ", [](std::string_view d) { handler::DeviceUpgrade().Handle(d); }},
      {"Fail to parse error: ", [](std::string_view d) { handler::Error().Handle(d); }},
      {"Fail to parse notify device: ", [sync](std::string_view d) { handler::NotifyDevice(sync).Handle(d); }},
  };
  // Storing a status directly does not raise DeviceStatusReady, so the flag checked below can only
  // come from a handler.
  ASSERT_TRUE(utils::SetDeviceStatus("approved"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The log is shared by all rows; checking that the line is absent first ties its later
    // appearance to this call.
    EXPECT_FALSE(logs_.Contains(c.line));
    // 42 is valid JSON but a number, so decoding it as a record must fail.
    c.handle("42");
    EXPECT_TRUE(logs_.Contains(c.line));
  }
  EXPECT_EQ(utils::GetDeviceStatus(), "approved");
  EXPECT_FALSE(Flag(utils::DeviceStatusReady));
  EXPECT_FALSE(Flag(utils::MasterKeyReady));
  EXPECT_EQ(conversation_->Closes(), 0);
  EXPECT_TRUE(sync->calls.empty());
  EXPECT_FALSE(RemovalRan());

  // The quiet handler never looks at the data.
  handler::Dummy().Handle("42");
  handler::Dummy().Handle("");
  EXPECT_EQ(logs_.Count("Handle Dummy"), 2);
}

}  // namespace
