#pragma once
// A data folder with an open activity cache, the host name "PC-1" (on Windows the computer's
// own name, which a test cannot replace), the journal's log in a temporary file, and the
// process-wide flags cleared before and after each test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "activity/journal.hpp"
#include "activity/log.hpp"
#include "activity/pending.hpp"
#include "db/activity_db.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/system_facts.hpp"
#include "logger/logger.hpp"
#include "utils/config.hpp"
#include "utils/flag_watcher.hpp"

namespace activity_test {

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() : procfs_("ORBIX_PROCFS_ROOT", procRoot_.path().string()) {
    fakes::WriteText(procRoot_ / "sys/kernel/hostname", "PC-1\n");
  }

  void SetUp() override {
    activity::Log();
    fakes::WriteText(logDir_ / "component.debug", "lib_activity_service=5\n");
    logger::ResetLogPathAndLogLevel((logDir_ / "service.log").string(), (logDir_ / "component.debug").string());
    utils::ResetConfigCache();
    utils::Flags().Clear();
    activity::PendingActivity().Set(false);
    activity::ResetHostNameForTest();
    db::ActivityDb().ResetForTest();
    ASSERT_TRUE(db::ActivityDb().InitWithPath((d / "activity.db").string()));
  }

  void TearDown() override {
    EXPECT_EQ(activity::HeldRecordCount(), 0u) << "a test left records held in memory";
    db::ActivityDb().ResetForTest();
    activity::ResetHostNameForTest();
    activity::PendingActivity().Set(false);
    utils::Flags().Clear();
    utils::ResetConfigCache();
    logger::ResetForTest();
  }

  // The host name the journal should find, put in place of "PC-1" in text.
  static std::string Host(std::string text) {
#ifdef _WIN32
    static const std::string host = platform::ReadHostName().value_or("");
    for (auto at = text.find("PC-1"); at != std::string::npos; at = text.find("PC-1", at + host.size()))
      text.replace(at, 4, host);
#endif
    return text;
  }

  static std::vector<db::ActivityCtx> Cached() {
    auto list = db::ActivityDb().ListActivityCache(100000);
    EXPECT_TRUE(list) << list.error().Message();
    return list ? *list : std::vector<db::ActivityCtx>{};
  }

  std::string LogText() const { return fakes::ReadText(logDir_ / "service.log"); }
  bool Logged(const std::string& s) const { return LogText().find(s) != std::string::npos; }

  fakes::DataFolder d;

 private:
  fakes::TempDir procRoot_;
  fakes::ScopedEnv procfs_;
  fakes::TempDir logDir_;
};

}  // namespace activity_test
