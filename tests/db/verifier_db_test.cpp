/*
 * Tests the verifier database from opening a file to reading and replacing its rows. Opening
 * depends on the file_protection setting, the key and, for a new file, the proxy account, so the
 * earlier tests vary one of these and look at the bytes on disk, the access list or the error.
 * Later tests cover row lookups, replacement, rollback of a failed batch, secrets in messages and
 * use from several threads. Changing the setting within a test takes two steps, writing or
 * removing the file and resetting the config cache, both before the next opening.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "db/databases.hpp"
#include "db_fixture.hpp"
#include "platform/file_protection.hpp"
#include "utils/config.hpp"

namespace {

using db_test::DbTest;
using db_test::MakeKey;

// The secret fields are built from the user ID, so each user's values differ and can be searched
// for in messages and logs. Version is 2 to the power 40 and GID is negative, so a round trip
// fails if a column is narrowed to 32 bits or loses its sign.
db::UserCtx User(std::string id, std::string name) {
  db::UserCtx u;
  u.UserID = std::move(id);
  u.Username = std::move(name);
  u.DisplayName = "Display " + u.Username;
  u.HashType = "pbkdf2";
  u.HashMeta = "meta-" + u.UserID;
  u.SrpVerifier = "verifier-" + u.UserID;
  u.SrpSalt = "salt-" + u.UserID;
  u.UserStatus = "Active";
  u.UID = 1001;
  u.GID = -5;
  u.TOTPKey = "totp-" + u.UserID;
  u.Privilege = "administrator";
  u.Version = 1LL << 40;
  return u;
}

// Returns at most the first 16 bytes. The string is cut to what was read, so a short file gives
// fewer bytes and one that cannot be opened gives an empty string.
std::string FileStart(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// The length is given because the header ends in a zero byte: 15 visible characters plus that byte
// make 16. Built from the literal alone, the string would stop at 15 and never equal the start of
// a file.
const std::string kSqliteHeader("SQLite format 3\0", 16);

// Runs the sqlcipher shell on file with the given input; its output, or nullopt when the
// shell is not installed.
std::optional<std::string> SqlcipherShell(const fakes::TempDir& tmp, const std::string& file,
                                          const std::string& input) {
  if (std::system("command -v sqlcipher >/dev/null 2>&1") != 0) return std::nullopt;
  fakes::WriteText(tmp / "in.sql", input);
  // The time limit keeps a stuck shell from hanging the test run. Error output goes into the same
  // file as normal output, which the wrong-key check needs to find its message.
  const std::string cmd = fmt::format("timeout 60 sqlcipher '{}' < '{}' > '{}' 2>&1", file, (tmp / "in.sql").string(),
                                      (tmp / "out.txt").string());
  (void)std::system(cmd.c_str());
  return fakes::ReadText(tmp / "out.txt");
}

class VerifierDbTest : public DbTest {
 protected:
  std::string file() const { return path("data/verifier.db"); }
  // Opens a new file in "system" mode. Where the proxy account cannot be granted its
  // certificate (Wine), checks that the opening fails for that reason and returns false.
  bool OpenNewSystemFile(db::verifierDb& v, crypto::Protector& key, const std::string& f) {
    auto st = v.InitWithPath(key, f);
    if (db_test::kSystemModeGrants) {
      // These are EXPECT checks because a fatal ASSERT can only be used in a function returning
      // void. Callers must therefore look at the result and leave the case when it is false.
      EXPECT_TRUE(st) << st.error().Message();
      return st.has_value();
    }
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_NE(st.error().Message().find("Unable to find cert for 'velkornaccount'"), std::string::npos)
          << st.error().Message();
    }
    EXPECT_FALSE(v.IsOpen());
    return false;
  }
};

TEST_F(VerifierDbTest, KeyedFileIsEncryptedAndOpensWithTheSamePassphrase) {
  auto k = MakeKey();
  db::verifierDb v;
  ASSERT_TRUE(v.Init(*k.key));
  EXPECT_EQ(v.Path(), file());
  ASSERT_TRUE(v.Insert(std::vector{User("u1", "alice")}));
  EXPECT_EQ(k.key->Ref(), 0u) << "the key text must be wiped after opening";

  const std::string head = FileStart(file());
  ASSERT_EQ(head.size(), 16u);
  EXPECT_NE(head, kSqliteHeader);

  fakes::TempDir tmp;
  // The shell gets the hex text of the key as its passphrase, so reading the row shows that the
  // file can be opened outside this code with that same text.
  auto out = SqlcipherShell(tmp, file(), fmt::format("PRAGMA key = '{}';\nSELECT username FROM user_table;\n", k.hex));
  // Skipping ends the test here, so without the shell the wrong-key check below does not run
  // either. The header check above has already been made.
  if (!out) GTEST_SKIP() << "sqlcipher shell not installed";
  EXPECT_EQ(*out, "alice\n");

  auto other = MakeKey();
  out = SqlcipherShell(tmp, file(), fmt::format("PRAGMA key = '{}';\nSELECT username FROM user_table;\n", other.hex));
  EXPECT_NE(out->find("file is encrypted or is not a database"), std::string::npos) << *out;
}

TEST_F(VerifierDbTest, AnotherKeyFailsAtOpeningAndLeavesTheDatabaseUnopened) {
  auto good = MakeKey();
  auto bad = MakeKey();
  {
    // The inner scope closes this handle before the file is opened again.
    db::verifierDb v;
    ASSERT_TRUE(v.InitWithPath(*good.key, file()));
    ASSERT_TRUE(v.Insert(std::vector{User("u1", "alice")}));
  }
  db::verifierDb v;
  ASSERT_TRUE(v.InitWithPath(*good.key, file()));
  // The object is already open with the right key when the wrong one is tried. The failed attempt
  // must not leave the earlier handle in use: the object ends up closed, yet it keeps the path,
  // which the next error names.
  auto st = v.InitWithPath(*bad.key, file());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("file is encrypted or is not a database"), std::string::npos)
      << st.error().Message();
  EXPECT_NE(st.error().Message().find(file()), std::string::npos) << st.error().Message();
  EXPECT_EQ(bad.key->Ref(), 0u);
  EXPECT_FALSE(v.IsOpen());
  auto got = v.GetByUserID("u1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), fmt::format("DB '{}' hasn't been initialized", file()));

  // The file is untouched: the right key still reads it.
  ASSERT_TRUE(v.InitWithPath(*good.key, file()));
  ASSERT_TRUE(v.GetByUserID("u1"));
}

TEST_F(VerifierDbTest, OnlySystemModeLeavesThePagesUnencrypted) {
  struct Case {
    // The text must be exactly "system" to turn page encryption off. No file at all, "agent" and
    // even "Agent" with a line break give a keyed file.
    std::optional<std::string> mode;
    bool keyed;
  } cases[] = {{std::nullopt, true}, {"agent", true}, {"system", false}, {"Agent\n", true}};
  int n = 0;
  for (const auto& c : cases) {
    // Without the reset, an opening could still use the mode remembered from the previous case.
    utils::ResetConfigCache();
    std::filesystem::remove(d / "file_protection");
    if (c.mode) d.Write("file_protection", *c.mode);
    auto k = MakeKey();
    // Each case gets a file of its own, v0.db to v3.db, so the header checked below was written
    // under that case's mode.
    const std::string f = path(fmt::format("data/v{}.db", n++));
    db::verifierDb v;
    if (c.mode == "system") {
      if (!OpenNewSystemFile(v, *k.key, f)) continue;
    } else {
      ASSERT_TRUE(v.InitWithPath(*k.key, f)) << c.mode.value_or("(none)");
    }
    ASSERT_TRUE(v.Insert(std::vector{User("u1", "alice")}));
    // A plain file starts with the SQLite header and an encrypted one does not. For "system" the
    // comparison gives false, which matches keyed being false.
    EXPECT_EQ(FileStart(f) != kSqliteHeader, c.keyed) << c.mode.value_or("(none)");
  }
}

TEST_F(VerifierDbTest, SystemModeAndMemoryNeedNoKey) {
  d.Write("file_protection", "system");
  auto empty = crypto::NewProtector();
  // A protector holding no key is enough in both cases, the plain file and the database in memory.
  // The memory case skips the grant helper, as it has no file to grant and must open on every
  // platform.
  for (const std::string& f : {file(), std::string(":memory:")}) {
    db::verifierDb v;
    if (f == file()) {
      if (!OpenNewSystemFile(v, *empty, f)) continue;
    } else {
      ASSERT_TRUE(v.InitWithPath(*empty, f)) << f;
    }
    ASSERT_TRUE(v.Insert(std::vector{User("u1", "alice")}));
    EXPECT_EQ(v.ListUsers()->size(), 1u);
  }
  // With the mode file gone the default is a keyed file, so the same empty protector now has to
  // fail with the empty-credential error.
  utils::ResetConfigCache();
  std::filesystem::remove(d / "file_protection");
  db::verifierDb v;
  auto st = v.InitWithPath(*empty, path("data/keyed.db"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), crypto::kCredentialEmpty)) << st.error().Message();
}

TEST_F(VerifierDbTest, NewFileIsGrantedToTheProxyAccountOnly) {
  for (const char* mode : {"agent", "system"}) {
    utils::ResetConfigCache();
    d.Write("file_protection", mode);
    const std::string f = path(fmt::format("data/{}.db", mode));
    auto k = MakeKey();
    db::verifierDb v;
    if (std::string_view(mode) == "system") {
      if (!OpenNewSystemFile(v, *k.key, f)) continue;
    } else {
      ASSERT_TRUE(v.InitWithPath(*k.key, f)) << mode;
    }
#ifndef _WIN32  // Wine keeps no file access lists; tests/platform checks the Windows lists themselves
    // The access list must name the proxy user with read and write in both modes, so the grant
    // does not depend on whether the pages are encrypted.
    auto acl = platform::DescribeAcl(f, false);
    ASSERT_TRUE(acl) << acl.error().Message();
    EXPECT_NE(acl->find(fmt::format("user:{}:rw", db_test::kProxyUid)), std::string::npos) << *acl;
#endif
    ASSERT_TRUE(v.Insert(std::vector{User("u1", "alice")})) << "the reopened handle works";
  }

  // An existing file is opened as it is.
  if (!db_test::kSystemModeGrants) {  // the file is made where it can be: in agent mode
    d.Write("file_protection", "agent");
    utils::ResetConfigCache();
  }
  // Where system mode works, the loop above has left it switched on, so the existing file is
  // created and reopened in that mode; elsewhere the switch to agent mode applies.
  auto k = MakeKey();
  const std::string existing = path("data/existing.db");
  {
    db::verifierDb v;
    ASSERT_TRUE(v.InitWithPath(*k.key, existing));
  }
  // The account is removed between the two openings. The second one still succeeds, which shows
  // the account is needed only when the file is created; the next test covers a new file without
  // it.
  DropProxyAccount();
  db::verifierDb v;
  ASSERT_TRUE(v.InitWithPath(*k.key, existing));
}

TEST_F(VerifierDbTest, MissingProxyAccountFailsANewFile) {
  DropProxyAccount();
  auto k = MakeKey();
  db::verifierDb v;
  auto st = v.InitWithPath(*k.key, file());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("velkornaccount"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(v.IsOpen());
  // The key text has to be released on this failing path as well as after a successful opening.
  EXPECT_EQ(k.key->Ref(), 0u);
}

TEST_F(VerifierDbTest, MissingDataSubfolderFailsToOpen) {
  auto k = MakeKey();
  db::verifierDb v;
  // Init does not create the data folder itself, so removing it makes the opening fail. The delete
  // afterwards must report a failure too, as no database is open.
  std::filesystem::remove_all(d / "data");
  auto st = v.Init(*k.key);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("failed to open verifier db"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(v.Delete(std::vector{User("u1", "a")}));
}

TEST_F(VerifierDbTest, RowsRoundTripAndLookups) {
  auto k = MakeKey();
  db::verifierDb v;
  // Before opening every operation names the missing database.
  for (auto st : {v.Insert(std::vector{User("u1", "a")}), v.Delete(std::vector{User("u1", "a")}), v.DeleteAll()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "DB '' hasn't been initialized");
  }
  ASSERT_FALSE(v.ListUsers());

  ASSERT_TRUE(v.InitWithPath(*k.key, file()));
  const auto alice = User("u1", "alice");
  const auto bob = User("u2", "bob");
  ASSERT_TRUE(v.Insert(std::vector{alice, bob}));

  auto got = v.GetByUserID("u1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, alice);
  // An empty ID means every row to Get but nobody to GetByUserID, so the two calls are not
  // interchangeable.
  EXPECT_EQ(v.Get("")->size(), 2u);
  EXPECT_EQ(v.Get("u2")->front(), bob);

  // IDs are matched with case, so "U1" does not find u1, unlike user names, which the replacement
  // test shows to clash in any case.
  for (const char* id : {"nobody", "U1", ""}) {
    auto miss = v.GetByUserID(id);
    ASSERT_FALSE(miss) << id;
    EXPECT_TRUE(core::Is(miss.error(), core::kUserNotFound)) << id;
  }
  // With one row left, an empty ID still finds nobody.
  ASSERT_TRUE(v.Delete(std::vector{bob}));
  EXPECT_TRUE(core::Is(v.GetByUserID("").error(), core::kUserNotFound));

  ASSERT_TRUE(v.DeleteAll());
  EXPECT_TRUE(v.ListUsers()->empty());
}

TEST_F(VerifierDbTest, InsertReplacesByIdAndByNameInAnyCase) {
  auto k = MakeKey();
  db::verifierDb v;
  ASSERT_TRUE(v.InitWithPath(*k.key, file()));
  ASSERT_TRUE(v.Insert(std::vector{User("u1", "Alice"), User("u2", "bob")}));

  // Two kinds of clash are traced here. The first insert reuses the ID u2, so bob becomes robert.
  // The second has the new ID u3 but the name ALICE, which equals Alice when case is ignored, so
  // u1's row is dropped. Two rows remain of the four inserted.
  auto renamed = User("u2", "robert");
  ASSERT_TRUE(v.Insert(std::vector{renamed}));
  auto other = User("u3", "ALICE");
  ASSERT_TRUE(v.Insert(std::vector{other}));

  auto users = v.ListUsers();
  ASSERT_TRUE(users);
  std::vector<std::string> ids;
  for (const auto& u : *users) ids.push_back(u.UserID + ":" + u.Username);
  // Sorted here so that the check does not depend on the order in which ListUsers returns rows.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"u2:robert", "u3:ALICE"}));
}

TEST_F(VerifierDbTest, FailingEntryNamesNoSecretAndRollsBack) {
  // Capturing starts before the key is made and the file opened, so log lines from those steps are
  // searched as well.
  db_test::LogCapture log;
  auto k = MakeKey();
  db::verifierDb v;
  ASSERT_TRUE(v.InitWithPath(*k.key, file()));
  const core::Error boom("boom");
  const auto alice = User("u1", "alice");
  const auto bob = User("u2", "bob");
  auto st = v.ExecContextSql<db::UserCtx>(std::vector{alice, bob},
                                          "REPLACE INTO user_table (userid, username, "
                                          "display_name, srp_verifier, srp_salt, user_status) VALUES (?,?,?,?,?,?)",
                                          [&](db::Statement& s, const db::UserCtx& u) -> core::Status {
                                            // Alice's row has already been written when bob's
                                            // entry fails, so an empty table afterwards can only
                                            // come from the rollback.
                                            if (u.UserID == "u2") return core::Fail(boom);
                                            return s.Exec(u.UserID, u.Username, u.DisplayName, u.SrpVerifier, u.SrpSalt,
                                                          u.UserStatus);
                                          });
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), boom));
  const std::string msg = st.error().Message();
  EXPECT_NE(msg.find("fill statement failed, sql: 'REPLACE INTO user_table"), std::string::npos) << msg;
  // The message identifies the entry by ID and name, which is enough to find it, while the
  // verifier, salt, TOTP key and hash details must stay out.
  EXPECT_NE(msg.find("u2 bob"), std::string::npos) << msg;
  for (const auto& secret : {bob.SrpVerifier, bob.SrpSalt, bob.TOTPKey, bob.HashMeta})
    EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  EXPECT_TRUE(v.ListUsers()->empty()) << "the first entry is rolled back with the batch";

  // A failed opening is a likely moment to log details, so one is forced with a second key before
  // the log is searched for both key texts.
  auto bad = MakeKey();
  EXPECT_FALSE(v.InitWithPath(*bad.key, file()));
  const std::string text = log.Text();
  for (const auto& secret : {k.hex, bad.hex, alice.SrpVerifier, alice.SrpSalt})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

TEST_F(VerifierDbTest, OpeningIsPublishedToReadersOnOtherThreads) {
  auto k = MakeKey();
  db::verifierDb& v = db::VerifierDb();
  // The instance is shared by the whole process, so it is reset first in case an earlier test left
  // it open.
  db::ResetDatabasesForTest();
  std::atomic<bool> stop{false};
  std::atomic<int> found{0};
  // Declared before the stopper and so destroyed after it: the flag is set first, then the threads
  // are joined. A jthread's own stop request would not end these loops, because they watch only
  // the flag.
  std::vector<std::jthread> readers;
  // Stops the readers before they are joined, also when an assertion ends the test early.
  struct StopReaders {
    std::atomic<bool>& stop;
    ~StopReaders() { stop = true; }
  } stopReaders{stop};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      // Lets each reader count once, however often it finds the row, so a total of 3 means that
      // three different threads saw it.
      bool seen = false;
      while (!stop.load()) {
        // Readers start before the database is opened, so early calls return errors. Those are
        // expected and just lead to another try.
        auto got = db::VerifierDb().GetByUserID("u1");
        if (got && !seen) {
          seen = true;
          EXPECT_EQ(got->Username, "alice");
          found.fetch_add(1);
        }
        std::this_thread::yield();
      }
    });
  }
  ASSERT_TRUE(v.InitWithPath(*k.key, file()));
  ASSERT_TRUE(v.Insert(std::vector{User("u1", "alice")}));
  // Each reader sees the row once the insert committed; wait for that, not for a time.
  while (found.load() < 3) std::this_thread::yield();
  stop = true;
  // Clearing the vector joins the threads. This must come before the reset, so that no reader is
  // inside the shared instance while it is being closed.
  readers.clear();
  db::ResetDatabasesForTest();
  EXPECT_FALSE(db::VerifierDb().IsOpen());
  EXPECT_EQ(db::VerifierDb().Path(), "");
}

TEST(UserCtxTest, EnabledUnlessExactlyDisabled) {
  db::UserCtx u;
  // Only the exact text "Disabled" disables a user. Another case or an empty status counts as
  // enabled.
  for (const auto& [status, enabled] : std::vector<std::pair<std::string, bool>>{
           {"Active", true}, {"Disabled", false}, {"disabled", true}, {"", true}}) {
    u.UserStatus = status;
    EXPECT_EQ(u.IsEnabled(), enabled) << status;
  }
}

}  // namespace
