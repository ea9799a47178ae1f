/*
 * Exercises the session registry and the log and state databases against real SQLite files in a
 * temporary data directory that the environment points to. The registry tests call the lookups
 * directly and compare rows. The worker tests hand actions to withLogDb or withStateDb, which run
 * them on another thread, so results come back through locals captured by reference and are read
 * only after a promise queued behind them has been fulfilled. Captured standard output counts
 * openings, since the expected text has one "opening" line per attempt.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "QuelvaneServer.h"
#include "QuelvaneServer/Databases.h"
#include "support/EnvVar.h"
#include "support/TempDir.h"

namespace quelvane {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Rows = std::vector<DbRow>;

// Absolute URI whose text must come back from the registry unchanged, trailing slash included.
const Uri serverUri = *Uri::parseAbsolute("http://127.0.0.1:8/");

// Member order matters: the environment entry is built from dir.path(), so dir has to come first.
// Destruction runs in reverse, so the entry goes before the directory does.
class DataDirTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv directory{"QUELVANE_DIRECTORY", dir.path()};
};

// ---------------------------------------------------------------------------------------------
// The session registry

class SessionRegistryTest : public DataDirTest {
protected:
    // Base members are constructed first, so the environment already names the temporary directory
    // when this opens the database.
    std::shared_ptr<Database> sessions = openSessionsDatabase();
};

TEST_F(SessionRegistryTest, RecordedSessionIsFoundAgain) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "state/sessions.sqlite3"));
    // \xe9 is a lone Latin-1 byte and not valid UTF-8, so the lookup below matches only if the
    // name is stored and returned byte for byte. The space after it also ends the hex escape,
    // which would otherwise swallow a following hex digit such as C.
    recordSession(*sessions, "0123456789abcdef0123456789abcdef", serverUri, "Caf\xe9 Char", 12);
    EXPECT_EQ(lookupSessionCharacter(*sessions, "0123456789abcdef0123456789abcdef"),
              std::make_pair(std::optional<std::string>("Caf\xe9 Char"), std::optional<int64_t>(12)));
    EXPECT_EQ(lookupSessionServer(*sessions, "0123456789abcdef0123456789abcdef"), "http://127.0.0.1:8/");
    // An unknown key is an ordinary result: both halves of the pair are empty and nothing is
    // thrown.
    EXPECT_EQ(lookupSessionCharacter(*sessions, "ffffffffffffffffffffffffffffffff"),
              std::make_pair(std::optional<std::string>(), std::optional<int64_t>()));
    EXPECT_EQ(lookupSessionServer(*sessions, "ffffffffffffffffffffffffffffffff"), std::nullopt);

    // datetime() has whole-second resolution, so the clock may tick between the insert and this
    // query; accepting the previous second as well keeps the comparison stable. A match yields 1.
    Rows rows = dbQuery(*sessions,
                        "SELECT typeof(ascension), timestamp = datetime('now') OR "
                        "timestamp = datetime('now', '-1 second') FROM sessions");
    EXPECT_EQ(rows, (Rows{{"integer", "1"}}));
}

// Connection threads and the page worker share its one connection, which therefore holds a mutex.
TEST_F(SessionRegistryTest, IsOpenedForSeveralThreads) { EXPECT_NE(sqlite3_db_mutex(sessions->handle()), nullptr); }

TEST_F(SessionRegistryTest, SecondRegistrationOfAKeyFailsAndKeepsTheFirstRow) {
    recordSession(*sessions, "aaaa", serverUri, "First", 1);
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(recordSession(*sessions, "aaaa", *Uri::parseAbsolute("http://other/"), "Second", 2),
                 std::runtime_error);
    // The failure is reported on standard output as well as thrown, so the capture has to span the
    // throwing call.
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("db exception: "), std::string::npos);
    EXPECT_EQ(dbQuery(*sessions, "SELECT serverurl, charactername, ascension FROM sessions"),
              (Rows{{"http://127.0.0.1:8/", "First", "1"}}));
}

TEST_F(SessionRegistryTest, LookupsOfIncompleteRows) {
    struct Case {
        const char* key;
        // Kept as text or null and bound unconverted, so a row can hold values that
        // recordSession's integer parameter could not express, such as "twelve".
        DbParams row;  // serverurl, charactername, ascension
        std::optional<std::string> character;
        std::optional<int64_t> ascension;
        std::optional<std::string> server;
    };
    // Each missing column empties only its own result. Text that is no number counts as a missing
    // ascension (k3), while a negative number is passed through (k4 gives -4).
    for (const Case& c : std::vector<Case>{
             {"k1", {"http://s/", std::nullopt, "3"}, std::nullopt, 3, "http://s/"},
             {"k2", {"http://s/", "Char", std::nullopt}, "Char", std::nullopt, "http://s/"},
             {"k3", {"http://s/", "Char", "twelve"}, "Char", std::nullopt, "http://s/"},
             {"k4", {std::nullopt, "Char", "-4"}, "Char", -4, std::nullopt},
         }) {
        SCOPED_TRACE(c.key);
        DbParams params = {c.key};
        params.insert(params.end(), c.row.begin(), c.row.end());
        // The insert is positional: the key fills the first column, datetime() the second, and the
        // three values of the case the rest, so their order must follow the table's.
        dbExec(*sessions, "INSERT INTO sessions VALUES (?, datetime('now'), ?, ?, ?)", params);
        EXPECT_EQ(lookupSessionCharacter(*sessions, c.key), std::make_pair(c.character, c.ascension));
        EXPECT_EQ(lookupSessionServer(*sessions, c.key), c.server);
    }
}

TEST_F(SessionRegistryTest, OpeningAgainKeepsTheRows) {
    recordSession(*sessions, "kept", serverUri, "Char", 5);
    // The first connection is still open here, so this also covers two handles on one file.
    std::shared_ptr<Database> again = openSessionsDatabase();
    EXPECT_EQ(lookupSessionServer(*again, "kept"), "http://127.0.0.1:8/");
}

// ---------------------------------------------------------------------------------------------
// Databases served by threads of their own

// What the actions of one test saw, and a way to wait for them.
struct ActionLog {
    // Guards ran, which the worker thread appends to and the test thread reads.
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> ran;
    // A promise can be fulfilled once and hands out its future once, so each log supports a single
    // finish() action and a single finished() call.
    std::promise<void> last;

    DbAction record(int n) {
        // Captures this, so the log must outlive the queued action. Tests ensure that by queueing
        // finish() last and waiting for it.
        return [this, n](Database&) {
            std::lock_guard lock(mutex);
            ran.emplace_back(n, std::this_thread::get_id());
        };
    }
    DbAction finish() {
        return [this](Database&) { last.set_value(); };
    }
    // The time limit turns a stuck worker into a failed assertion instead of a hanging test run.
    bool finished() { return last.get_future().wait_for(5s) == std::future_status::ready; }
};

// The session map goes into the second of the five state sets. The character name travels
// separately on the connection, which lets a test make the two disagree.
RefType requestWith(const StringMap& session, std::optional<std::string> character = std::nullopt) {
    RefType ref;
    ref.stateCell = std::make_shared<StateCell>(StateSets{{}, session, {}, {}, {}});
    ref.connection.characterName = std::move(character);
    return ref;
}

RefType ascension(const std::string& character, const std::string& number) {
    return requestWith({{"character", character}, {"ascension number", number}});
}

// Advances by one character after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::vector<std::string> columnsOf(Database& db, const std::string& table) {
    std::vector<std::string> names;
    for (const DbRow& row : dbQuery(db, "SELECT name FROM pragma_table_info(?)", {table})) names.push_back(*row[0]);
    return names;
}

// Every regular file below `root`.
std::vector<std::string> filesUnder(const std::string& root) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    return files;
}

class DatabaseWorkerTest : public DataDirTest {
protected:
    // As a member of the derived fixture this is destroyed before the data directory and the
    // environment entry.
    DatabaseCaches caches;
};

TEST_F(DatabaseWorkerTest, LogDatabaseIsOpenedOnceWithItsTableAndServedInOrderOnItsOwnThread) {
    ActionLog log;
    std::vector<std::string> columns;
    ::testing::internal::CaptureStdout();
    // With the column query and the finish action this makes 52 calls for one file, yet the exact
    // output comparison below permits a single opening line.
    for (int n = 0; n < 50; ++n) withLogDb(caches, ascension("Char Name", "12"), log.record(n));
    withLogDb(caches, ascension("Char Name", "12"), [&](Database& db) { columns = columnsOf(db, "pageloads"); });
    withLogDb(caches, ascension("Char Name", "12"), log.finish());
    ASSERT_TRUE(log.finished());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "opening log db: Char Name-12.ascension-log.sqlite3\n");

    EXPECT_TRUE(std::filesystem::exists(dir.path() + "logs/raw/Char Name-12.ascension-log.sqlite3"));
    EXPECT_EQ(columns,
              (std::vector<std::string>{"idx", "time", "statusbefore", "statusafter", "statebefore", "stateafter",
                                        "sessionid", "requestedurl", "parameters", "retrievedurl", "pagetext"}));
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.ran.size(), 50u);
    // Actions must run in the order they were queued, and on one thread throughout.
    for (int n = 0; n < 50; ++n) {
        EXPECT_EQ(log.ran[n].first, n);
        EXPECT_EQ(log.ran[n].second, log.ran[0].second);
    }
    EXPECT_NE(log.ran[0].second, std::this_thread::get_id());
}

TEST_F(DatabaseWorkerTest, EachFileIsOpenedOncePerProcessRunAndKeepsItsRows) {
    // Names just four columns, so the table has to accept rows that leave the others out.
    const DbAction addRow = [](Database& db) {
        dbExec(db, "INSERT INTO pageloads (time, statusbefore, sessionid, requestedurl) VALUES ('t', 's', 'k', 'u')");
    };
    ::testing::internal::CaptureStdout();
    ActionLog first;
    withLogDb(caches, ascension("Char", "1"), addRow);
    withLogDb(caches, ascension("Char", "2"), addRow);
    withLogDb(caches, ascension("Char", "1"), addRow);
    // Queued behind both Char-1 inserts, so they have run by the time the second set of caches
    // opens that file.
    withLogDb(caches, ascension("Char", "1"), first.finish());
    ASSERT_TRUE(first.finished());

    // A new set of caches stands for a new process run: the file is opened again, its rows stay.
    DatabaseCaches restarted;
    Rows rows;
    ActionLog second;
    withLogDb(restarted, ascension("Char", "1"), [&](Database& db) {
        rows = dbQuery(db, "SELECT count(*) FROM pageloads");
        second.last.set_value();
    });
    ASSERT_TRUE(second.finished());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "opening log db: Char-1.ascension-log.sqlite3\n"
              "opening log db: Char-2.ascension-log.sqlite3\n"
              "opening log db: Char-1.ascension-log.sqlite3\n");
    // Two of the three inserts went to Char-1; a count of 3 would mean that Char-2 shared its
    // file.
    EXPECT_EQ(rows, (Rows{{"2"}}));
}

TEST_F(DatabaseWorkerTest, ThreadsThatFirstUseOneFileTogetherOpenItOnce) {
    ::testing::internal::CaptureStdout();
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] { withLogDb(caches, ascension("Racer", "3"), [&](Database&) { ++ran; }); });
    // Joining first guarantees that the eight increments are queued before finish(), so the total
    // is final once the promise is fulfilled.
    for (std::thread& thread : threads) thread.join();
    ActionLog log;
    withLogDb(caches, ascension("Racer", "3"), log.finish());
    ASSERT_TRUE(log.finished());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "opening log db: Racer-3.ascension-log.sqlite3\n");
    EXPECT_EQ(ran, 8);
}

TEST_F(DatabaseWorkerTest, AFailingActionIsReportedAndLaterOnesStillRun) {
    ActionLog log;
    ::testing::internal::CaptureStdout();
    withLogDb(caches, ascension("Char", "4"), log.record(1));
    // The exception is raised on the worker thread, where leaving it uncaught would end the
    // process. The next action fails inside SQLite instead, covering errors from the database
    // layer too.
    withLogDb(caches, ascension("Char", "4"), [](Database&) { throw std::runtime_error("the action broke"); });
    withLogDb(caches, ascension("Char", "4"), [](Database& db) { dbExec(db, "SELECT * FROM missing"); });
    withLogDb(caches, ascension("Char", "4"), log.record(2));
    withLogDb(caches, ascension("Char", "4"), log.finish());
    ASSERT_TRUE(log.finished());
    std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("Char-4.ascension-log.sqlite3: the action broke\n"), std::string::npos) << output;
    EXPECT_NE(output.find("no such table: missing"), std::string::npos) << output;
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.ran.size(), 2u);
    // Index 1 holds the action queued after both failures, which shows that the worker went on
    // serving its queue.
    EXPECT_EQ(log.ran[1].first, 2);
}

TEST_F(DatabaseWorkerTest, AFailedOpeningLeavesTheCacheAsItWas) {
    const std::string path = dir.path() + "logs/raw/Char-5.ascension-log.sqlite3";
    std::filesystem::create_directories(path);  // a directory where the file should be
    bool ran = false;
    ::testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(withLogDb(caches, ascension("Char", "5"), [&](Database&) { ran = true; }));
    // Frees the name for a real file; the parent directories stay in place.
    std::filesystem::remove(path);
    ActionLog log;
    withLogDb(caches, ascension("Char", "5"), log.finish());
    ASSERT_TRUE(log.finished());
    std::string output = ::testing::internal::GetCapturedStdout();
    // The line is printed before an opening succeeds, so the failed attempt accounts for one and
    // the retry for the other. A cached failure would have left just one.
    EXPECT_EQ(countOf(output, "opening log db: Char-5.ascension-log.sqlite3\n"), 2u) << output;
    // Checked after the retry's finish action, so a leftover action from the failed call that ran
    // ahead of it would show up here.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST_F(DatabaseWorkerTest, LogDatabaseNamesAreRefusedBeforeAnythingIsQueued) {
    struct Case {
        const char* name;
        RefType ref;
    };
    RefType noState;
    // A default StateCell has had no state sets put into it, unlike the cells that requestWith()
    // builds.
    noState.stateCell = std::make_shared<StateCell>();
    // The s suffix on "Ch\0ar" builds a five-character string with the NUL inside; a plain literal
    // would be cut to "Ch" and pass as an ordinary name.
    for (const Case& c : std::vector<Case>{
             {"no ascension number", requestWith({{"character", "Char"}})},
             {"no character", requestWith({{"ascension number", "7"}})},
             {"slash in the character", ascension("../Char", "7")},
             {"NUL in the character", ascension("Ch\0ar"s, "7")},
             {"slash in the ascension", ascension("Char", "7/8")},
             {"no state loaded", noState},
         }) {
        SCOPED_TRACE(c.name);
        bool ran = false;
        ::testing::internal::CaptureStdout();
        EXPECT_ANY_THROW(withLogDb(caches, c.ref, [&](Database&) { ran = true; }));
        // Empty output shows that the name is rejected before the opening is even announced.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(ran);
    }
    // Looks at regular files only, so directories created along the way would not fail the test.
    EXPECT_EQ(filesUnder(dir.path()), std::vector<std::string>{});
}

TEST_F(DatabaseWorkerTest, StateDatabaseIsNamedForTheRequestsCharacter) {
    // Covers a request without a character name and one whose name contains a path separator.
    for (const std::optional<std::string>& bad : {std::optional<std::string>(), std::optional<std::string>("a/b")}) {
        ::testing::internal::CaptureStdout();
        EXPECT_ANY_THROW(withStateDb(caches, requestWith({}, bad), [](Database&) {}));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }

    Rows tables;
    ActionLog log;
    ::testing::internal::CaptureStdout();
    // Only the request's character name counts, not the session stateset.
    withStateDb(caches, requestWith({{"character", "Other"}}, "Char Name"), [&](Database& db) {
        tables = dbQuery(db, "SELECT name FROM sqlite_master");
        // Fulfilled after tables is assigned, so the test thread sees the finished result once its
        // wait returns.
        log.last.set_value();
    });
    ASSERT_TRUE(log.finished());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "opening state db: character-Char Name.state.sqlite3\n");
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "state/character-Char Name.state.sqlite3"));
    EXPECT_EQ(tables, Rows{});  // the state store makes its own tables
}

}  // namespace
}  // namespace quelvane
