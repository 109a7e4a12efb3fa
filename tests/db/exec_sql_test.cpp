#include "db/exec_sql.hpp"

#include <vector>

#include "db_fixture.hpp"

namespace {

using db_test::DbTest;

class ExecSqlTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    auto opened = db::Connection::Open(path("t.db"), std::nullopt);
    ASSERT_TRUE(opened) << opened.error().Message();
    conn = std::move(*opened);
    ASSERT_TRUE(
        conn->Exec("PRAGMA foreign_keys = ON;"
                   "CREATE TABLE t (n INTEGER NOT NULL);"
                   "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                   "CREATE TABLE c (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  }
  std::vector<std::string> rows(const std::string& table) {
    return db_test::RawColumn(path("t.db"), "SELECT * FROM " + table + " ORDER BY 1");
  }
  core::Status insert(const std::vector<int>& entries, const std::string& sql = "INSERT INTO t (n) VALUES (?)") {
    return db::ExecSql<int>(conn.get(), path("t.db"), entries, sql,
                            [](db::Statement& s, const int& n) { return s.Exec(n); });
  }
  std::unique_ptr<db::Connection> conn;
};

TEST_F(ExecSqlTest, EntriesRunInOneTransaction) {
  ASSERT_TRUE(insert({1, 2, 3}));
  EXPECT_EQ(rows("t"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_FALSE(conn->InTransaction());
}

TEST_F(ExecSqlTest, EmptyBatchBeginsAndCommitsAnEmptyTransaction) {
  ASSERT_TRUE(insert({}));
  EXPECT_FALSE(conn->InTransaction());

  // With a transaction already open the batch's own BEGIN is what fails.
  ASSERT_TRUE(conn->Begin());
  auto st = insert({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to Begin: cannot start a transaction within a transaction");
  ASSERT_TRUE(conn->Rollback());
}

TEST_F(ExecSqlTest, FirstFailingEntryStopsAndRollsBack) {
  const core::Error boom("boom");
  int calls = 0;
  auto st = db::ExecSql<int>(conn.get(), "", std::vector{1, 2, 3}, "INSERT INTO t (n) VALUES (?)",
                             [&](db::Statement& s, const int& n) -> core::Status {
                               ++calls;
                               if (n == 2) return core::Fail(boom);
                               return s.Exec(n);
                             });
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(core::Is(st.error(), boom));
  EXPECT_EQ(st.error().Message(), "fill statement failed, sql: 'INSERT INTO t (n) VALUES (?)', entry: 2 (boom)");
  EXPECT_TRUE(rows("t").empty());
  EXPECT_FALSE(conn->InTransaction());
}

TEST_F(ExecSqlTest, StatementAndCommitFailures) {
  auto st = insert({1}, "INSERT INTO nowhere VALUES (?)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to prepare statement: 'INSERT INTO nowhere VALUES (?)' (no such table: nowhere)");

  // A constraint checked only at COMMIT: the batch is reported failed and nothing is kept.
  st = insert({7}, "INSERT INTO c (pid) VALUES (?)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to end transaction (FOREIGN KEY constraint failed)");
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_TRUE(rows("c").empty());
  ASSERT_TRUE(insert({8}));

  st = db::ExecSql<int>(nullptr, "/x/y.db", std::vector{1}, "INSERT INTO t (n) VALUES (?)",
                        [](db::Statement& s, const int& n) { return s.Exec(n); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "DB '/x/y.db' hasn't been initialized");
}

// A statement goes back to its connection when done and serves the next use of the same text.
TEST_F(ExecSqlTest, StatementsAreReusedAndEachUseStartsClean) {
  ASSERT_TRUE(insert({1, 2, 3}));
  const std::string sql = "SELECT n FROM t WHERE n >= ? ORDER BY n";
  auto column = [](db::Statement& s) {
    std::vector<std::string> out;
    for (auto row = s.Next(); row && *row; row = s.Next()) out.push_back(s.Text(0));
    return out;
  };
  {
    // Left after its first row: its read of the file must end when it is given back.
    auto first = conn->Prepare(sql);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->Query(1));
    ASSERT_TRUE(first->Next());
    EXPECT_EQ(first->Text(0), "1");
  }
  // Another connection can write at once: the kept statement holds no read.
  db_test::RawExec(path("t.db"), "INSERT INTO t (n) VALUES (4)");
  {
    // The same text while one is in use gets a statement of its own.
    auto outer = conn->Prepare(sql);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(outer->Query(2));
    ASSERT_TRUE(outer->Next());
    auto inner = conn->Prepare(sql);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(inner->Query(3));
    EXPECT_EQ(column(*inner), (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(outer->Text(0), "2");
    EXPECT_EQ(column(*outer), (std::vector<std::string>{"3", "4"}));
  }
  // A statement given back is not bound to its last values.
  auto unbound = conn->Prepare(sql);
  ASSERT_TRUE(unbound);
  EXPECT_TRUE(column(*unbound).empty()) << "n >= NULL matches nothing";
}

TEST_F(ExecSqlTest, ConnectionSettings) {
  auto pragma = [&](const char* sql) {
    auto stmt = conn->Prepare(sql);
    EXPECT_TRUE(stmt);
    auto row = stmt->Next();
    EXPECT_TRUE(row && *row) << sql;
    return stmt->Text(0);
  };
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(pragma("PRAGMA locking_mode"), "normal");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "1");
  // The linked library is the page-encrypting build, not plain SQLite.
  EXPECT_FALSE(conn->CipherVersion().empty());
}

}  // namespace
