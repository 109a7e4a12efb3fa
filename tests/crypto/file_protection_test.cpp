/*
 * Checks access lists and folder ownership on real files in temporary folders. The fixture points
 * account lookup at its own passwd and group files, so names resolve to fixed ids; its tests grant
 * through crypto::ApplyACL and read the result back as text through platform::DescribeAcl. The
 * DataFolderProtection tests build folder trees with chosen owners and modes, then call
 * platform::ProtectDataFolder, where true lets it create the data folder and false only checks and
 * repairs what exists.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/file_protection.hpp"
#include "fakes/temp_dir.hpp"
#include "log_capture.hpp"
#include "platform/file_protection.hpp"

namespace {

namespace fs = std::filesystem;

// The newline pins the end of the entry, so "user:40001:rw-" cannot match a longer line that
// merely starts with it. A failed result counts as not having the entry.
bool Has(const core::Result<std::string>& acl, const std::string& entry) {
  return acl && acl->find(entry + "\n") != std::string::npos;
}

// An accounts root with one user and one group, and a folder to protect.
class FileProtectionTest : public ::testing::Test {
 protected:
  // env_ takes its value from accounts_, so accounts_ has to stay declared before it. The ids
  // 40001 and 40002 written here are the ones the tests expect in the listings.
  FileProtectionTest() : env_("ORBIX_ACCOUNTS_ROOT", accounts_.path().string()) {
    fakes::WriteText(accounts_ / "etc/passwd",
                     "root:x:0:0:root:/root:/bin/sh\n"
                     "velkornaccount:x:40001:40001:agent:/nonexistent:/usr/sbin/nologin\n");
    fakes::WriteText(accounts_ / "etc/group", "root:x:0:\nauditors:x:40002:\n");
    file_ = work_ / "verifier.db";
    fakes::WriteText(file_, "db");
    // Sets mode 0600 outright, so the starting permissions do not depend on the umask of whoever
    // runs the tests.
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
  }

  fakes::TempDir accounts_;
  fakes::ScopedEnv env_;
  fakes::TempDir work_;
  fs::path file_;
};

TEST_F(FileProtectionTest, GrantNameIsReadWriteInherited) {
  auto e = crypto::GrantName("velkornaccount");
  EXPECT_EQ(e.trusteeName, "velkornaccount");
  EXPECT_TRUE(e.read && e.write && e.inherit);
}

TEST_F(FileProtectionTest, MergeKeepsExistingEntriesAndAddsNewOnes) {
  std::vector<crypto::ExplicitAccess> user{crypto::GrantName("velkornaccount")};
  ASSERT_TRUE(crypto::ApplyACL(file_, false, true, user));
  EXPECT_TRUE(Has(platform::DescribeAcl(file_, false), "user:40001:rw-"));

  std::vector<crypto::ExplicitAccess> group{crypto::GrantName("auditors")};
  // The false after the path asks for a merge, so the user's entry from the first call must
  // survive this one; ReplaceDropsOtherNamedEntries passes true and loses it.
  ASSERT_TRUE(crypto::ApplyACL(file_, false, true, group));
  auto acl = platform::DescribeAcl(file_, false);
  EXPECT_TRUE(Has(acl, "user:40001:rw-")) << acl.value_or("");
  EXPECT_TRUE(Has(acl, "group:40002:rw-")) << acl.value_or("");
  // Owner permissions are untouched and the file stays readable to its owner.
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::owner_all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fakes::ReadText(file_), "db");

  // Granting again changes nothing.
  ASSERT_TRUE(crypto::ApplyACL(file_, false, true, group));
  EXPECT_EQ(*platform::DescribeAcl(file_, false), *acl);
}

TEST_F(FileProtectionTest, ReplaceDropsOtherNamedEntries) {
  std::vector<crypto::ExplicitAccess> user{crypto::GrantName("velkornaccount")};
  std::vector<crypto::ExplicitAccess> group{crypto::GrantName("auditors")};
  ASSERT_TRUE(crypto::ApplyACL(file_, false, true, user));
  ASSERT_TRUE(crypto::ApplyACL(file_, true, true, group));
  // The whole text is compared, not searched, so an entry for 40001 left behind would fail the
  // test.
  EXPECT_EQ(*platform::DescribeAcl(file_, false), "group:40002:rw-\n");
}

TEST_F(FileProtectionTest, FolderPassesTheGrantToWhatIsCreatedInside) {
  fs::path folder = work_ / "data";
  fs::create_directories(folder);
  std::vector<crypto::ExplicitAccess> user{crypto::GrantName("velkornaccount")};
  ASSERT_TRUE(crypto::ApplyACL(folder, false, true, user));
  // The same grant gives rw- on a file but rwx on a folder, since a folder cannot be entered
  // without the execute bit. The second listing, asked for with true, is the set that new entries
  // inside inherit.
  EXPECT_TRUE(Has(platform::DescribeAcl(folder, false), "user:40001:rwx"));
  EXPECT_TRUE(Has(platform::DescribeAcl(folder, true), "user:40001:rwx"));

  fakes::WriteText(folder / "random.db", "x");
  EXPECT_TRUE(Has(platform::DescribeAcl(folder / "random.db", false), "user:40001:rwx"));
}

TEST_F(FileProtectionTest, MissingAccountFailsAndChangesNothing) {
  // The valid name comes first on purpose of the check: if entries were applied one by one,
  // auditors would already be granted when nobodyhere fails. The empty listing below shows that
  // all names are resolved before anything is written.
  std::vector<crypto::ExplicitAccess> entries{crypto::GrantName("auditors"), crypto::GrantName("nobodyhere")};
  auto st = crypto::ApplyACL(file_, false, true, entries);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "account 'nobodyhere' not found");
  EXPECT_EQ(*platform::DescribeAcl(file_, false), "");
}

TEST_F(FileProtectionTest, EncryptionFlagAndCertificateStandIn) {
  auto enc = crypto::IsEncrypted(work_.path());
  ASSERT_TRUE(enc) << enc.error().Message();
  EXPECT_FALSE(*enc);
  // This checks the result, not the flag: a missing path must be an error and not a plain "not
  // encrypted".
  EXPECT_FALSE(crypto::IsEncrypted(work_ / "missing"));

  // The capture has to exist before AddCert runs, or the line it logs would be missed.
  crypto_test::LogCapture logs;
  EXPECT_TRUE(crypto::AddCert(file_, "velkornaccount"));
  EXPECT_TRUE(logs.Contains("velkornaccount"));
}

// The data folder and every folder above it: nobody but root (or the agent's own user) may be
// able to swap or plant anything on the way.
TEST(DataFolderProtection, FoldersAboveMustBeClosedToOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to other users";
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& tmp)> arrange;  // gives the common application-data folder
    std::string refusal;  // empty: accepted; "*" stands for tmp
  } cases[] = {
      {"a private folder in /tmp (sticky, root's)", [](const fs::path& t) { return t; }, ""},
      {"a sticky folder of root's open to all",
       [](const fs::path& t) {
         fs::create_directories(t / "shared/pd");
         // With the sticky bit, users cannot rename or delete entries they do not own, so root's
         // pd inside cannot be swapped even though anyone may write here. chmod is used because,
         // unlike folder creation, it is not subject to the umask.
         chmod((t / "shared").c_str(), 01777);
         return t / "shared/pd";
       },
       ""},
      {"a folder open to all, not sticky",
       [](const fs::path& t) {
         fs::create_directories(t / "open/pd");
         chmod((t / "open").c_str(), 0777);
         return t / "open/pd";
       },
       "the folder */open above the data folder is writable by other users (mode 0777): refused"},
      {"a folder of another user's",
       [](const fs::path& t) {
         fs::create_directories(t / "theirs");
         // An owner can change the mode at any time, so a foreign owner is refused whatever the
         // mode is now.
         chown((t / "theirs").c_str(), 4242, 4242);
         return t / "theirs";
       },
       "the folder */theirs above the data folder belongs to user 4242, not root: refused"},
      {"a folder of root's group-writable, reached by a link",
       [](const fs::path& t) {
         fs::create_directories(t / "group/pd");
         chmod((t / "group").c_str(), 0775);
         // The refusal names the group folder and not the link, so the check must follow links and
         // look at the folders really passed through. Mode 0775 shows that write access for the
         // group alone is enough to refuse.
         fs::create_directory_symlink(t / "group/pd", t / "link");
         return t / "link";
       },
       "the folder */group above the data folder is writable by other users (mode 0775): refused"},
      {"a maker's folder of another user's",
       [](const fs::path& t) {
         fs::create_directories(t / "Brennock");
         chown((t / "Brennock").c_str(), 4242, 4242);
         return t;
       },
       "*/Brennock belongs to user 4242, not root: refused"},
      {"a data folder that is a link",
       [](const fs::path& t) {
         fs::create_directories(t / "Brennock");
         fs::create_directories(t / "elsewhere");
         // The target belongs to root and is otherwise acceptable, so the refusal is for the link
         // itself.
         fs::create_directory_symlink(t / "elsewhere", t / "Brennock/OrbixIdentityAgent");
         return t;
       },
       "*/Brennock/OrbixIdentityAgent is a link, not a folder of its own: refused (remove it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TempDir tmp;
    const fs::path base = c.arrange(tmp.path());
    const fs::path d = base / "Brennock" / "OrbixIdentityAgent";
    auto made = platform::ProtectDataFolder(d, true);
    if (c.refusal.empty()) {
      ASSERT_TRUE(made) << made.error().Message();
      // The returned list holds one line for each repair, so empty means that nothing had to be
      // corrected.
      EXPECT_TRUE(made->empty());
      EXPECT_EQ(fs::status(base / "Brennock").permissions(), fs::perms(0755));
      EXPECT_EQ(fs::status(d).permissions(), fs::perms::owner_all);
      continue;
    }
    ASSERT_FALSE(made) << "accepted";
    std::string expected = c.refusal;
    // Each refusal in the table contains one "*". A new one without it would make replace throw,
    // as find would return npos.
    expected.replace(expected.find('*'), 1, tmp.path().string());
    EXPECT_EQ(made.error().Message(), expected);
    // The agent refuses the same way, and makes nothing either way.
    auto checked = platform::ProtectDataFolder(d, false);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().Message(), expected);
    // symlink_status looks at the link itself, so the link planted by the last case is allowed to
    // remain and only a real folder counts as made.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d)) && !fs::is_symlink(fs::symlink_status(d))) << "made the data folder";
  }
}

TEST(DataFolderProtection, AMakersFolderOpenToOthersIsClosedAndTheAgentMakesNothing) {
  fakes::TempDir tmp;
  const fs::path d = tmp / "Brennock/OrbixIdentityAgent";
  auto none = platform::ProtectDataFolder(d, false);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(fs::exists(tmp / "Brennock"));

  fs::create_directories(d);
  chmod((tmp / "Brennock").c_str(), 0777);
  // The false forbids creating folders but not repairing them: the write bits for group and others
  // are taken off, 0777 without 0022 giving 0755, and the change is reported in the returned list.
  auto repaired = platform::ProtectDataFolder(d, false);
  ASSERT_TRUE(repaired) << repaired.error().Message();
  EXPECT_EQ(*repaired, std::vector<std::string>{"closed " + (tmp / "Brennock").string() +
                                                " to writes by other users (mode 0755 was 0777)"});
  EXPECT_EQ(fs::status(tmp / "Brennock").permissions(), fs::perms(0755));
}

}  // namespace
