/*
 * Applies access entries to real files and folders, then reads the resulting lists back as text
 * through platform::DescribeAcl. Account names are looked up in a temporary accounts root, so the
 * ids 40001 and 40002 in the expected text are fixed by the fixture and not by the machine.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/file_protection.hpp"
#include "fakes/temp_dir.hpp"
#include "log_capture.hpp"
#include "platform/file_protection.hpp"

namespace {

namespace fs = std::filesystem;

// The added newline pins the end of the entry: asking for "user:40001:rw" does not match a line
// "user:40001:rw-". A failed read counts as not having the entry.
bool Has(const core::Result<std::string>& acl, const std::string& entry) {
  return acl && acl->find(entry + "\n") != std::string::npos;
}

// An accounts root with one user and one group, and a folder to protect.
class FileProtectionTest : public ::testing::Test {
 protected:
  FileProtectionTest() : env_("ORBIX_ACCOUNTS_ROOT", accounts_.path().string()) {
    fakes::WriteText(accounts_ / "etc/passwd",
                     "root:x:0:0:root:/root:/bin/sh\n"
                     "velkornaccount:x:40001:40001:agent:/nonexistent:/usr/sbin/nologin\n");
    fakes::WriteText(accounts_ / "etc/group", "root:x:0:\nauditors:x:40002:\n");
    file_ = work_ / "verifier.db";
    fakes::WriteText(file_, "db");
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
  }

  // Must stay declared before env_, whose initializer in the constructor reads this directory's
  // path.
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
  // The second argument chooses between merging into the present list (false) and replacing it
  // (true).
  ASSERT_TRUE(crypto::ApplyACL(file_, false, true, user));
  EXPECT_TRUE(Has(platform::DescribeAcl(file_, false), "user:40001:rw-"));

  std::vector<crypto::ExplicitAccess> group{crypto::GrantName("auditors")};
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
  // Compares the whole text, since a search with Has would not notice a leftover user entry.
  EXPECT_EQ(*platform::DescribeAcl(file_, false), "group:40002:rw-\n");
}

TEST_F(FileProtectionTest, FolderPassesTheGrantToWhatIsCreatedInside) {
  fs::path folder = work_ / "data";
  fs::create_directories(folder);
  std::vector<crypto::ExplicitAccess> user{crypto::GrantName("velkornaccount")};
  ASSERT_TRUE(crypto::ApplyACL(folder, false, true, user));
  // The flag picks the list: false for the folder's own, true for the one handed to new children.
  // The grant that gives rw- on a file gives rwx here, as entering a folder needs x.
  EXPECT_TRUE(Has(platform::DescribeAcl(folder, false), "user:40001:rwx"));
  EXPECT_TRUE(Has(platform::DescribeAcl(folder, true), "user:40001:rwx"));

  fakes::WriteText(folder / "random.db", "x");
  EXPECT_TRUE(Has(platform::DescribeAcl(folder / "random.db", false), "user:40001:rwx"));
}

TEST_F(FileProtectionTest, MissingAccountFailsAndChangesNothing) {
  // The valid name comes first on purpose: the empty list at the end shows that it was not applied
  // before the second lookup failed.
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
  // A missing path is an error, unlike the successful "false" for a plain folder.
  EXPECT_FALSE(crypto::IsEncrypted(work_ / "missing"));

  // Has to exist before AddCert runs in order to catch the line it logs.
  crypto_test::LogCapture logs;
  EXPECT_TRUE(crypto::AddCert(file_, "velkornaccount"));
  EXPECT_TRUE(logs.Contains("velkornaccount"));
}

}  // namespace
