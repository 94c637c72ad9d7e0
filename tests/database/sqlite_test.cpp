// The SQL layer: preparing, binding, reading columns.

#include <gtest/gtest.h>

#include "src/database/sqlite.h"
#include "src/utils/qvlog.h"
#include "tests/support/test_env.h"

namespace quorvel::test {
namespace {

// Opens a fresh database for one test. The constructor uses EXPECT_TRUE because gtest's ASSERT
// macros return from the function, which a constructor does not allow.
struct SqlEnv {
    SqlEnv() { EXPECT_TRUE(connection.open(dir.file("t.db"))); }
    // Declared before the connection, so it exists when the constructor body asks for the path and
    // is destroyed after the connection.
    TempDir dir;
    Connection connection;
};

TEST(SqlLayer, PrepareAndBindFailuresGiveNoStatement) {
    SqlEnv env;
    EXPECT_EQ(env.connection.MakeStmt("SELEC 1"), nullptr);
    EXPECT_EQ(env.connection.StepSql("SELEC 1"), SQL_ERROR);
    ASSERT_EQ(env.connection.StepSql("CREATE TABLE t (a TEXT, b INTEGER)"), SQL_DONE);
    // More values than placeholders, and a value kind that cannot be bound.
    EXPECT_EQ(env.connection.MakeStmt("INSERT INTO t (a) VALUES (?)", {"x", 1}), nullptr);
    EXPECT_EQ(env.connection.MakeStmt("INSERT INTO t (a) VALUES (?)",
                                      {QVAttributeValue(std::vector<std::string>{"a", "b"})}),
              nullptr);
    // StepSql reports its first step: a query with a row gives SQL_ROW, where CREATE or INSERT
    // gives SQL_DONE. An aggregate without GROUP BY yields one row even over an empty table.
    EXPECT_EQ(env.connection.StepSql("SELECT count(*) FROM t"), SQL_ROW);
    auto count = env.connection.MakeStmt("SELECT count(*) AS n FROM t");
    ASSERT_TRUE(count);
    ASSERT_EQ(count->Step(), SQL_ROW);
    EXPECT_EQ(count->GetColumn("n").GetInt(), 0);
}

TEST(SqlLayer, TextWithZeroByteKeepsItsLengthAndValuesRoundTrip) {
    SqlEnv env;
    ASSERT_EQ(env.connection.StepSql("CREATE TABLE t (a TEXT, b INTEGER, c INTEGER, d REAL, e TEXT)"), SQL_DONE);
    // The length 3 is needed: built from the literal alone, the string would stop at the zero byte
    // and hold just "a".
    const std::string withZero("a\0b", 3);
    // 1LL << 40 is 1099511627776, beyond 32 bits, so column c is read back with GetInt64. The
    // default-constructed value is bound as NULL.
    ASSERT_EQ(env.connection.StepSql("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                                     {withZero, 7, 1LL << 40, 2.5, QVAttributeValue()}),
              SQL_DONE);
    auto row = env.connection.MakeStmt("SELECT a, b, c, d, e, a AS b FROM t");
    ASSERT_TRUE(row);
    ASSERT_EQ(row->Step(), SQL_ROW);
    EXPECT_EQ(row->GetColumn("a").GetString(), withZero);
    EXPECT_EQ(row->GetColumn("b").GetInt(), 7);  // two columns named b: the first wins
    EXPECT_EQ(row->GetColumn("c").GetInt64(), 1LL << 40);
    // GetText tells NULL from text by its null pointer; GetString turns NULL into an empty string.
    EXPECT_EQ(row->GetColumn("e").GetText(), nullptr);
    EXPECT_EQ(row->GetColumn("e").GetString(), "");
    // An unknown name reads as NULL.
    EXPECT_EQ(row->GetColumn("nope").GetText(), nullptr);
    EXPECT_EQ(row->GetColumn("nope").GetInt(), 0);
    EXPECT_EQ(row->GetColumn("nope").GetString(), "");
}

TEST(SqlLayer, ReusedStatementsStartFresh) {
    SqlEnv env;
    ASSERT_EQ(env.connection.StepSql("CREATE TABLE t (a INTEGER)"), SQL_DONE);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(env.connection.StepSql("INSERT INTO t VALUES (?)", {i}), SQL_DONE);
    // A statement left in the middle of its rows and handed back is reset for the next user,
    // and its old bindings are gone.
    for (int round = 0; round < 3; ++round) {
        // Rows 3 and 4 match, but each round steps once, so the statement goes back with 4 still
        // to come. Without a reset the next round could read 4 instead of 3.
        auto s = env.connection.MakeStmt("SELECT a FROM t WHERE a >= ? ORDER BY a", {3});
        ASSERT_TRUE(s);
        ASSERT_EQ(s->Step(), SQL_ROW);
        EXPECT_EQ(s->GetColumn(0).GetInt(), 3);
    }
    // Same text as in the loop, but no values. A leftover binding of 3 would give a row; with
    // NULL, the comparison a >= NULL is not true for any row.
    auto unbound = env.connection.MakeStmt("SELECT a FROM t WHERE a >= ? ORDER BY a");
    ASSERT_TRUE(unbound);
    EXPECT_EQ(unbound->Step(), SQL_DONE);  // NULL bound: no row
    // Two holders of the same text at once get two handles.
    auto a = env.connection.MakeStmt("SELECT a FROM t ORDER BY a");
    auto b = env.connection.MakeStmt("SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(a && b);
    // Two steps put a on 1, one step puts b on 0. With a shared handle the third step would move
    // both to 2.
    ASSERT_EQ(a->Step(), SQL_ROW);
    ASSERT_EQ(a->Step(), SQL_ROW);
    ASSERT_EQ(b->Step(), SQL_ROW);
    EXPECT_EQ(a->GetColumn(0).GetInt(), 1);
    EXPECT_EQ(b->GetColumn(0).GetInt(), 0);
}

TEST(SqlLayer, StatementMayOutliveItsConnection) {
    TempDir dir;
    // Declared outside the block so that the connection is destroyed first.
    std::shared_ptr<Statement> statement;
    {
        Connection connection;
        ASSERT_TRUE(connection.open(dir.file("t.db")));
        statement = connection.MakeStmt("SELECT 1");
        ASSERT_TRUE(statement);
    }
    EXPECT_EQ(statement->Step(), SQL_ROW);
    statement.reset();  // finalized without the connection's cache
}

TEST(SqlLayer, OpenInMissingFolderFails) {
    TempDir dir;
    Connection connection;
    // SQLite can create a missing file, but not the folder it belongs in.
    EXPECT_FALSE(connection.open(dir.path() + "/missing/t.db"));
    EXPECT_EQ(connection.MakeStmt("SELECT 1"), nullptr);
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

TEST(SqlLayer, KeptStatementFollowsASchemaChange) {
    SqlEnv env;
    ASSERT_EQ(env.connection.StepSql("CREATE TABLE t (a TEXT, b TEXT)"), SQL_DONE);
    ASSERT_EQ(env.connection.StepSql("INSERT INTO t VALUES ('1', '2')"), SQL_DONE);
    {
        // The block ends this use before the other connection writes: a statement left on its row
        // keeps a read transaction open.
        auto s = env.connection.MakeStmt("SELECT * FROM t");
        ASSERT_EQ(s->Step(), SQL_ROW);
        EXPECT_EQ(s->GetColumn("b").GetString(), "2");
    }
    // Another writer rebuilds the table with a column in front.
    Connection other;
    ASSERT_TRUE(other.open(env.dir.file("t.db")));
    ASSERT_EQ(other.StepSql("DROP TABLE t"), SQL_DONE);
    ASSERT_EQ(other.StepSql("CREATE TABLE t (z TEXT, a TEXT, b TEXT)"), SQL_DONE);
    ASSERT_EQ(other.StepSql("INSERT INTO t VALUES ('0', '1', '2')"), SQL_DONE);
    // The same text as before the change, now with three columns: b has moved from index 1 to 2. A
    // name lookup kept from the old table would read "1" for b and find no z.
    auto s = env.connection.MakeStmt("SELECT * FROM t");
    ASSERT_EQ(s->Step(), SQL_ROW);
    EXPECT_EQ(s->GetColumn("b").GetString(), "2");
    EXPECT_EQ(s->GetColumn("z").GetString(), "0");
}

}  // namespace
}  // namespace quorvel::test
