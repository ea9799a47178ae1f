/*
 * Exercises the SQLite wrapper against real database files in temporary directories. Statements go
 * through dbExec and dbQuery with parameters given as optional texts, and rows come back as
 * vectors of optional texts, so a number is compared as its digits and NULL as std::nullopt. The
 * fixture gives each test its own directory and open connection, while the tests on sharing,
 * failing to open and the data directory build theirs by hand. A failed query both prints to
 * standard output and throws, so tests that expect one capture the output around it.
 */
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EnvVar.h"
#include "support/TempDir.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

using Rows = std::vector<DbRow>;

class DatabaseTest : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir, because the path comes from it and members are destroyed in reverse
    // order: the connection closes before its directory goes.
    Database db{dir.file("test.sqlite3")};
};

TEST_F(DatabaseTest, ValuesComeBackAsOptionalTexts) {
    dbExec(db, "CREATE TABLE t (n INTEGER, s TEXT)");
    // The length is given because a plain literal would end at the NUL. The six bytes also hold a
    // quote and two bytes that are not valid UTF-8, and must come back unchanged.
    const std::string bytes("a\0b\"\xe9\xff", 6);
    dbExec(db, "INSERT INTO t VALUES (?, ?)", {"-42", bytes});
    dbExec(db, "INSERT INTO t VALUES (?, ?)", {std::nullopt, ""});
    // The largest 64-bit integer must keep its digits, which a detour through a double would
    // round. The second value is bound, not spliced into the SQL, so its quote ends nothing.
    dbExec(db, "INSERT INTO t VALUES (9223372036854775807, ?)", {"'); DROP TABLE t; --"});
    EXPECT_EQ(dbQuery(db, "SELECT n, s, typeof(s) FROM t ORDER BY rowid"),
              (Rows{{"-42", bytes, "text"},
                    {std::nullopt, "", "text"},
                    {"9223372036854775807", "'); DROP TABLE t; --", "text"}}));
    EXPECT_EQ(dbQuery(db, "SELECT s FROM t WHERE n = ?", {"-42"}), (Rows{{bytes}}));
    EXPECT_EQ(dbQuery(db, "SELECT s FROM t WHERE n > 0 AND n < 0"), Rows{});
    // Numbered parameters take values by position: ?3 reads the third and ?1 the first, while the
    // second is bound though the query does not use it.
    EXPECT_EQ(dbQuery(db, "SELECT ?3, ?1", {"one", std::nullopt, "three"}), (Rows{{"three", "one"}}));
}

TEST_F(DatabaseTest, FailuresArePrintedWithTheQueryAndRaisedAgain) {
    struct Case {
        std::string sql;
        DbParams params;
        std::string error;
    };
    dbExec(db, "CREATE TABLE t (n INTEGER PRIMARY KEY)");
    dbExec(db, "INSERT INTO t VALUES (1)");
    // Each case fails at a different step: preparing the SQL, binding a second value where there
    // is one parameter, running the insert, and reading a column whose type has no text form here.
    for (const Case& c : std::vector<Case>{
             {"SELECT * FROM missing", {}, "no such table: missing"},
             {"SELECT ?", {"a", "b"}, "bind of parameter 2"},
             {"INSERT INTO t VALUES (?)", {"1"}, "UNIQUE constraint failed"},
             {"SELECT 1.5", {}, "float or blob"},
             {"SELECT x'00'", {}, "float or blob"},
         }) {
        ::testing::internal::CaptureStdout();
        try {
            dbQuery(db, c.sql, c.params);
            ADD_FAILURE() << "no error for " << c.sql;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                      "db exception: " + std::string(e.what()) + "\n  for query: " + c.sql + "\n");
            // Skips the call below, which ends the capture when nothing was thrown. Each pass must
            // end its capture once.
            continue;
        }
        ::testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(dbQuery(db, "SELECT n FROM t"), (Rows{{"1"}}));  // the connection is still good
}

// A statement run again starts afresh: the parameters and rows of its earlier run are gone, a
// failed run leaves it usable, and a change to the table it reads is seen.
TEST_F(DatabaseTest, AStatementRunAgainStartsAfresh) {
    dbExec(db, "CREATE TABLE t (n INTEGER PRIMARY KEY, s TEXT)");
    const std::string insert = "INSERT INTO t VALUES (?, ?)";
    const std::string select = "SELECT * FROM t WHERE n >= ?";
    dbExec(db, insert, {"1", "one"});
    ::testing::internal::CaptureStdout();
    // Fails on the primary key after the statement has already run once. The next insert uses the
    // same SQL text and must not inherit the error or the old values.
    EXPECT_THROW(dbExec(db, insert, {"1", "again"}), std::runtime_error);
    ::testing::internal::GetCapturedStdout();
    dbExec(db, insert, {"2", std::nullopt});
    EXPECT_EQ(dbQuery(db, select, {"2"}), (Rows{{"2", std::nullopt}}));
    EXPECT_EQ(dbQuery(db, select, {"1"}), (Rows{{"1", "one"}, {"2", std::nullopt}}));
    // Comparing with NULL is never true, so no row matches. Had the "1" of the run before stayed
    // bound, both rows would return.
    EXPECT_EQ(dbQuery(db, select), Rows{}) << "an unbound parameter is NULL";
    // Changes what "*" stands for after the select has run, so the same text must now give three
    // columns instead of two.
    dbExec(db, "ALTER TABLE t ADD COLUMN k TEXT");
    EXPECT_EQ(dbQuery(db, select, {"2"}), (Rows{{"2", std::nullopt, std::nullopt}}));
}

TEST_F(DatabaseTest, OpensInWalModeWithNormalSyncAndABusyTimeout) {
    EXPECT_EQ(dbQuery(db, "PRAGMA journal_mode"), (Rows{{"wal"}}));
    // SQLite reports the level as a number, and 1 is NORMAL.
    EXPECT_EQ(dbQuery(db, "PRAGMA synchronous"), (Rows{{"1"}}));
    EXPECT_EQ(dbQuery(db, "PRAGMA busy_timeout"), (Rows{{"5000"}}));
}

TEST_F(DatabaseTest, MovesKeepOneOpenConnection) {
    dbExec(db, "CREATE TABLE t (n INTEGER)");
    Database moved(std::move(db));
    EXPECT_EQ(db.handle(), nullptr);
    dbExec(moved, "INSERT INTO t VALUES (1)");
    Database other(dir.file("other.sqlite3"));
    // The target already holds an open connection to another file. Table t exists only in the
    // first file, so the query below shows which connection survived.
    other = std::move(moved);
    EXPECT_EQ(dbQuery(other, "SELECT n FROM t"), (Rows{{"1"}}));
}

TEST(Database, SerializedConnectionIsSharedByThreads) {
    TempDir dir;
    Database db(dir.file("shared.sqlite3"), true);
    dbExec(db, "CREATE TABLE t (n INTEGER)");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&db, t] {
            // Thread t writes t * 100 to t * 100 + 49, so the ranges do not overlap: thread 1
            // writes 100 to 149. Four times 50 distinct rows must result, and a lost or doubled
            // insert changes one of the counts.
            for (int i = 0; i < 50; ++i) dbExec(db, "INSERT INTO t VALUES (?)", {std::to_string(t * 100 + i)});
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(dbQuery(db, "SELECT count(*), count(DISTINCT n) FROM t"), (Rows{{"200", "200"}}));
}

TEST(Database, OpenFailureIsAnError) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("blocked.sqlite3"));  // a directory at the file's path
    EXPECT_THROW(Database(dir.file("blocked.sqlite3")), std::runtime_error);
}

TEST(Database, OpensInTheDataDirectory) {
    TempDir dir;
    // Set before the open below, which finds its directory through this variable.
    ScopedEnv env("QUELVANE_DIRECTORY", dir.path());
    Database db = openDatabaseIn("sqlite3 log", "pageloads.sqlite3");
    dbExec(db, "CREATE TABLE t (n INTEGER)");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() + "logs/raw/pageloads.sqlite3"));
}

}  // namespace
}  // namespace quelvane
