// Every name and text that the account layer hands to the account tools is checked first:
// hostile names, whether they come from the directory or stand in the account files
// themselves, are refused before any tool runs, and the account files stay as they were.
// Needs no privileges: every call is refused before a tool would start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fakes/temp_dir.hpp"
#include "platform/linux/accounts_linux.hpp"

namespace {

using ::testing::HasSubstr;

constexpr std::string_view kUnsafeName = "cannot be handed to the account tools as a name";

class AccountToolNames : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto etc = root_.path() / "etc";
    // Names an administrator (or an attacker with write access) could leave in the files.
    fakes::WriteText(etc / "passwd",
                     "alice:x:1000:50:Alice:/home/alice:/bin/sh\n"
                     "-o:x:1001:50::/home/o:/bin/sh\n"
                     "--prefix=/:x:1002:50::/home/p:/bin/sh\n"
                     "..:x:1003:50::/home/d:/bin/sh\n");
    fakes::WriteText(etc / "group", "staff:x:50:\nusers:x:100:alice\n--help:x:101:alice\n");
    fakes::WriteText(etc / "shadow", "alice:*:19000:0:99999:7:::\n");
    accounts_ = platform::NewSystemAccounts(platform::AccountsOptions{root_.path(), std::chrono::seconds(30)});
    before_ = files();
  }
  void TearDown() override { EXPECT_EQ(files(), before_) << "an account file changed"; }

  std::string files() {
    std::string all;
    for (const char* f : {"passwd", "group", "shadow"}) all += fakes::ReadText(root_.path() / "etc" / f);
    return all;
  }

  fakes::TempDir root_;
  std::unique_ptr<platform::IAccounts> accounts_;
  std::string before_;
};

TEST_F(AccountToolNames, HostileAccountNamesFromTheFilesAreRefused) {
  for (const char* name : {"-o", "--prefix=/", ".."}) {
    SCOPED_TRACE(name);
    auto disable = accounts_->SetAccountDisabled(name, true);
    ASSERT_FALSE(disable);
    EXPECT_THAT(disable.error().Message(), HasSubstr(kUnsafeName));

    auto fullName = accounts_->SetFullName(name, "Someone");
    ASSERT_FALSE(fullName);
    EXPECT_THAT(fullName.error().Message(), HasSubstr(kUnsafeName));

    auto rename = accounts_->RenameAccount(name, "plain");
    ASSERT_FALSE(rename);
    EXPECT_THAT(rename.error().Message(), HasSubstr(kUnsafeName));

    auto add = accounts_->AddGroupMember("users", name);
    ASSERT_FALSE(add);
    EXPECT_THAT(add.error().Message(), HasSubstr(kUnsafeName));
  }
}

TEST_F(AccountToolNames, HostileNewNamesAndGroupsAreRefused) {
  for (const char* bad : {"-x", "--help", "a:b", "a\nb", "a,b", "a/b", "a\\b", "a\x7f", "", "."}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
    auto rename = accounts_->RenameAccount("alice", bad);
    ASSERT_FALSE(rename);
    EXPECT_THAT(rename.error().Message(), HasSubstr(kUnsafeName));

    auto add = accounts_->AddGroupMember(bad, "alice");
    ASSERT_FALSE(add);
    EXPECT_THAT(add.error().Message(), HasSubstr(kUnsafeName));
    auto remove = accounts_->DeleteGroupMember(bad, "alice");
    ASSERT_FALSE(remove);
    EXPECT_THAT(remove.error().Message(), HasSubstr(kUnsafeName));
  }
}

}  // namespace
