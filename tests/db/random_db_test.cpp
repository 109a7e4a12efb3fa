/*
 * Exercises the user table and the random key table through db::randomDb on a real database file.
 * The fixture opens the store before each of its tests. Tests then check results through the
 * store's own getters, or go round it and read or write the same file with the raw helpers. Rows
 * planted that way stand in for keys, which these tests never write through the store. A last test
 * without the fixture covers a store that was never opened.
 */
#include "db/random_db.hpp"

#include <filesystem>
#include <vector>

#include "db_fixture.hpp"

namespace {

using db_test::DbTest;

// PwDirty starts as true so that a later insert can be seen to change it to false.
db::RandomDbUserCtx User(std::string id, std::string name, std::int64_t lastLogin) {
  db::RandomDbUserCtx u;
  u.UserID = std::move(id);
  u.Username = std::move(name);
  u.FullName = "Full " + u.Username;
  u.PwDirty = true;
  u.HashType = "pbkdf2";
  u.HashMeta = "meta";
  u.LastLogin = lastLogin;
  return u;
}

class RandomDbTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(r.Init());
  }
  std::string file() const { return path("random.db"); }
  db::randomDb r;
};

// A second opening with another path reports success but changes nothing: the path stays, no
// second file appears, and the user stored earlier is still found.
TEST_F(RandomDbTest, OpensOnceWithOwnerOnlyPermission) {
  EXPECT_EQ(r.Path(), file());
  EXPECT_TRUE(fakes::OwnerOnlyMode(file()));

  ASSERT_TRUE(r.InsertUser(std::vector{User("u1", "alice", 1)}));
  ASSERT_TRUE(r.InitWithPath(path("other.db")));
  EXPECT_EQ(r.Path(), file());
  EXPECT_FALSE(std::filesystem::exists(path("other.db")));
  EXPECT_TRUE(r.GetUser("u1", ""));
}

TEST_F(RandomDbTest, InsertUserKeepsTheStoredLastLogin) {
  ASSERT_TRUE(r.InsertUser(std::vector{User("u1", "alice", 100)}));
  // Inserting a known ID updates the row but leaves LastLogin alone: u1 keeps 100 although 200 is
  // passed, while its name and dirty flag change. u2 is new, so its 300 is stored.
  auto changed = User("u1", "alice2", 200);
  changed.PwDirty = false;
  ASSERT_TRUE(r.InsertUser(std::vector{changed, User("u2", "bob", 300)}));

  auto alice = r.GetUser("u1", "");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->LastLogin, 100);
  EXPECT_EQ(alice->Username, "alice2");
  EXPECT_FALSE(alice->PwDirty);
  EXPECT_EQ(r.GetUser("u2", "")->LastLogin, 300);
  EXPECT_EQ(db_test::RawColumn(file(), "SELECT pw_dirty FROM user ORDER BY userid"),
            (std::vector<std::string>{"0", "1"}));
}

TEST_F(RandomDbTest, GetUserByIdOrByNameInAnyCase) {
  const auto alice = User("u1", "Alice", 5);
  ASSERT_TRUE(r.InsertUser(std::vector{alice, User("u2", "bob", 6)}));

  auto none = r.GetUser("", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "need to specify userID or username");

  EXPECT_EQ(*r.GetUser("u1", "bob"), alice) << "the ID wins over the name";
  EXPECT_EQ(*r.GetUser("", "ALICE"), alice);
  // An ID that matches nothing does not fall back to the name: u9 with "Alice" is a miss even
  // though Alice exists.
  for (auto [id, name] : {std::pair{"u9", ""}, std::pair{"", "carol"}, std::pair{"u9", "Alice"}}) {
    auto miss = r.GetUser(id, name);
    ASSERT_FALSE(miss);
    EXPECT_TRUE(core::Is(miss.error(), core::kUserNotFound)) << id << name;
  }
  auto all = r.ListUsers();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(RandomDbTest, RandomKeyAndDeleteUser) {
  auto miss = r.RandomKeyByMaster();
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(),
            "failed to find key, sql 'SELECT value FROM random WHERE type = 1;' (no rows in result set)");

  // The type 2 row goes in first, so the lookup must really filter on type. The wanted value
  // begins with a zero byte, which would be lost if the blob were read as zero-terminated text.
  db_test::RawExec(file(),
                   "INSERT INTO random VALUES ('other', x'0102', 2, 'aes');"
                   "INSERT INTO random VALUES ('u1', x'00ff10', 1, 'aes-gcm');");
  auto key = r.RandomKeyByMaster();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, (crypto::Bytes{0x00, 0xff, 0x10}));

  ASSERT_TRUE(r.InsertUser(std::vector{User("u1", "alice", 1), User("u2", "bob", 2)}));
  // Only the ID is filled in, so deletion cannot depend on the other fields. It also removes the
  // random row with the same ID and leaves the one for "other".
  db::RandomDbUserCtx only;
  only.UserID = "u1";
  ASSERT_TRUE(r.DeleteUser(only));
  EXPECT_TRUE(core::Is(r.GetUser("u1", "").error(), core::kUserNotFound));
  EXPECT_TRUE(r.GetUser("u2", ""));
  EXPECT_EQ(db_test::RawColumn(file(), "SELECT userid FROM random"), (std::vector<std::string>{"other"}));
}

TEST(RandomDbUnopenedTest, OperationsNameTheMissingDatabase) {
  db::randomDb r;
  // The braces build a list of error values, so each one outlives the temporary result it was
  // taken from.
  for (const auto& err :
       {r.InsertUser(std::vector{User("u1", "a", 0)}).error(), r.DeleteUser(User("u1", "a", 0)).error(),
        r.GetUser("u1", "").error(), r.ListUsers().error(), r.RandomKeyByMaster().error()}) {
    EXPECT_EQ(err.Message(), "DB '' hasn't been initialized");
  }
}

}  // namespace
