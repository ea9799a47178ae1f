/*
 * Checks how a session's statesets are loaded, stored and cleared, both as files in the state
 * directory and as rows in the character's SQLite database. Most tests take a request from a
 * ScriptedCharacter, load through loaded(), which puts the result into the request's cell, change
 * values with setState, store, and then compare files and tables. Files and tables are prepared
 * and written separately, so many tests look at both. In the scripted request database actions run
 * at once; the last test queues them on the real workers and has to wait for them. Several tests
 * replace withStateDb to count, trace or hold back database work.
 */
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "QuelvaneServer.h"
#include "QuelvaneServer/Databases.h"
#include "State.h"
#include "support/Scoped.h"
#include "ZeV/Command.h"
#include "ZeV/Command/ScriptedCharacter.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

// The hash of the session id in the scripted character's default cookie. It names both the
// session's file and its table, so a test can prepare or inspect either without asking the code
// under test.
const std::string key = md5Hex("abc123");
const std::string sessionFile = "session-" + key + ".state";

// The state directory also holds the database, whose name ends in ".state.sqlite3"; testing for
// the end of the name leaves it out.
std::set<std::string> stateFiles(const ScriptedCharacter& character) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(character.stateDir())) {
        std::string name = entry.path().filename().string();
        if (name.ends_with(".state")) names.insert(name);
    }
    return names;
}

// The table name is joined into the statement because SQL parameters can stand for values but not
// for names. Both columns are dereferenced without a test, so the rows must hold no NULL.
StringMap tableRows(Database& db, const std::string& table) {
    StringMap rows;
    for (const DbRow& row : dbQuery(db, "SELECT name, value FROM " + table + ";")) rows[*row.at(0)] = *row.at(1);
    return rows;
}

std::set<std::string> tables(Database& db) {
    std::set<std::string> names;
    for (const DbRow& row : dbQuery(db, "SELECT name FROM sqlite_master WHERE type = 'table';")) names.insert(*row[0]);
    return names;
}

// The other statesets stay empty, so comparing against this also checks that nothing else was
// loaded.
StateSets withSession(StringMap session) {
    StateSets state;
    state.session = std::move(session);
    return state;
}

// Loading returns the state and the caller puts it into the cell. setState and storeStatesets work
// on that cell, so a test that stores has to come through here or set the cell itself.
StateSets loaded(const RefType& ref) {
    std::optional<StateSets> state = loadStatesets(ref);
    if (!state) throw std::runtime_error("no state loaded");
    ref.stateCell->set(state);
    return *state;
}

// The numbers follow from the defaults of CharacterNumbers: 12 finished ascensions make ascension
// 13, and 12345 turns played less 345 in this run give the 12000 in the day map's file name, which
// stays the same for the whole run. The output is compared whole, so the order of the steps is
// checked as well.
TEST(LoadStatesets, TheFirstLoadOfASessionAsksTheGame) {
    ScriptedCharacter character;
    testing::internal::CaptureStdout();
    StateSets state = loaded(character.ref());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              // the database preparation runs at once here
              "DB:Retrieving day data...\n"
              "DB:retrieved day=5\n"
              "State file " +
                  sessionFile +
                  " does not already exist.\n"
                  "Retrieving session data...\n"
                  "Getting pwd from charpane...\n"
                  "retrieved name=Testchar\n"
                  "Retrieving day data...\n"
                  "State file daymap-Testchar-12000-1700000000.state does not already exist.\n"
                  "retrieved asc=13 day=5\n"
                  "State file char-Testchar.state does not already exist.\n"
                  "State file ascension-Testchar-13.state does not already exist.\n"
                  "State file day-Testchar-13-5.state does not already exist.\n");
    EXPECT_EQ(
        state,
        withSession({{"ascension number", "13"}, {"character", "Testchar"}, {"day", "5"}, {"pwd", character.pwd}}));
    // one sheet read for the file's day map, one for the table's
    EXPECT_EQ(character.sheetReads(), 2U);
    // The status is read for the database's preparation; the file side gets its numbers from the
    // character pane and sheet.
    EXPECT_EQ(character.reads("getStatus"), 1U);
    // only the day map is written; the session map waits for the store
    EXPECT_EQ(stateFiles(character), std::set<std::string>{"daymap-Testchar-12000-1700000000.state"});
    Database db = character.database();
    // The tables for all saved statesets exist after the load already, although no file but the
    // day map does.
    EXPECT_EQ(tables(db), (std::set<std::string>{"session_" + key, "daymap", "day_13_5", "ascension_13", "character"}));
    EXPECT_TRUE(character.dbFailures->empty());
}

TEST(LoadStatesets, WhatWasStoredLoadsWithoutTheGame) {
    ScriptedCharacter character;
    RefType first = character.ref();
    loaded(first);
    setState(*first.stateCell, "session", "extra", "e");
    setState(*first.stateCell, "character", "run automation scripts", "no");
    // Quotes, a backslash and the single byte 0x9B, which is not valid UTF-8 by itself, have to
    // survive both the file's notation and the database.
    setState(*first.stateCell, "ascension", "quest", "done \"twice\" \\ \233");
    setState(*first.stateCell, "day", "fight.monster", "");
    setState(*first.stateCell, "request", "scratch", "gone");
    storeStatesets(first);
    StateSets stored = *first.stateCell->get();
    // The request stateset lasts for one request and is not saved, so it is emptied before the
    // comparison with what loads.
    stored.request = {};

    // new objects on the same directory, and a game that would fail any read
    character.game = std::make_shared<ScriptedGame>();
    testing::internal::CaptureStdout();
    EXPECT_EQ(loaded(character.ref()), stored);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(character.game->calls.empty());
    EXPECT_TRUE(character.dbFailures->empty());

    // One file for each of the four saved statesets, besides the day map that the first load
    // wrote.
    EXPECT_EQ(stateFiles(character),
              (std::set<std::string>{sessionFile, "char-Testchar.state", "ascension-Testchar-13.state",
                                     "day-Testchar-13-5.state", "daymap-Testchar-12000-1700000000.state"}));
    Database db = character.database();
    EXPECT_EQ(tableRows(db, "session_" + key), stored.session);
    EXPECT_EQ(tableRows(db, "character"), stored.character);
    EXPECT_EQ(tableRows(db, "ascension_13"), stored.ascension);
    EXPECT_EQ(tableRows(db, "day_13_5"), stored.day);
}

// The missing day alone makes the load ask the game. The ascension number is found along with the
// day, so the old "2" becomes "13", while "pwd" keeps "ffff" although the pane shows another
// value.
TEST(LoadStatesets, ASessionWithACharacterButNoDayKeepsItsKeys) {
    ScriptedCharacter character;
    writeStateFile(sessionFile, {{"character", "Testchar"}, {"pwd", "ffff"}, {"ascension number", "2"}, {"x", "y"}});
    testing::internal::CaptureStdout();
    StateSets state = loaded(character.ref());
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.find("Retrieving session data..."), std::string::npos);
    EXPECT_NE(output.find("Retrieving day data..."), std::string::npos);
    EXPECT_EQ(
        state.session,
        (StringMap{{"character", "Testchar"}, {"pwd", "ffff"}, {"ascension number", "13"}, {"day", "5"}, {"x", "y"}}));
}

TEST(LoadStatesets, FailsWithoutASessionKeyOrWhenAPageFails) {
    // One request has no cookie at all, the other a cookie without PHPSESSID. Both have to fail
    // before the game is asked or a file is written.
    for (const std::optional<std::string>& cookie : {std::optional<std::string>(), std::optional<std::string>("a=b")}) {
        ScriptedCharacter character;
        EXPECT_THROW(loadStatesets(character.ref(cookie)), std::runtime_error);
        EXPECT_THROW(clearSessionState(character.ref(cookie)), std::runtime_error);
        EXPECT_TRUE(character.game->calls.empty());
        EXPECT_TRUE(stateFiles(character).empty());
    }
    ScriptedCharacter character;
    // Only the final address changes, not the page text: ending at the login page is what marks
    // the session as logged out.
    character.game->answers["/charpane.php"].finalUri = "http://game.test/login.php";
    EXPECT_THROW(loadStatesets(character.ref()), NotLoggedInException);
    EXPECT_TRUE(stateFiles(character).empty());
}

// Ascension numbers and days name files and tables by the numbers they read as: a session map
// that says "012" and "05" loads and saves ascension 12, day 5.
TEST(StatesetFiles, NumbersNameFilesAndTablesAsTheyRead) {
    ScriptedCharacter character;
    const StringMap session = {{"character", "Testchar"}, {"pwd", "ffff"}, {"ascension number", "012"}, {"day", "05"}};
    writeStateFile(sessionFile, session);
    writeStateFile("ascension-Testchar-12.state", {{"a", "1"}});
    writeStateFile("day-Testchar-12-5.state", {{"d", "2"}});
    {
        // The database side takes the ascension and day from its own session table, not from the
        // file. Without these rows it would have to ask the game, and the check for no calls below
        // would fail. The block closes the connection before the load opens its own.
        Database db = character.database();
        dbExec(db, "CREATE TABLE session_" + key + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
        for (const auto& [name, value] : session)
            dbExec(db, "INSERT INTO session_" + key + "(name, value) VALUES(?, ?);", {name, value});
    }

    RefType ref = character.ref();
    StateSets state = loaded(ref);
    // The stateset keeps "012" and "05" as written; they are turned into numbers only where names
    // are built from them.
    EXPECT_EQ(state.session, session);
    EXPECT_EQ(state.ascension, (StringMap{{"a", "1"}}));
    EXPECT_EQ(state.day, (StringMap{{"d", "2"}}));
    EXPECT_TRUE(character.game->calls.empty());

    setState(*ref.stateCell, "ascension", "a", "3");
    storeStatesets(ref);
    EXPECT_EQ(readStateFile("ascension-Testchar-12.state"), (StringMap{{"a", "3"}}));
    // No file carries "012" or "05" in its name, and there is no day map, since the game day never
    // had to be looked up.
    EXPECT_EQ(stateFiles(character), (std::set<std::string>{sessionFile, "char-Testchar.state",
                                                            "ascension-Testchar-12.state", "day-Testchar-12-5.state"}));
    EXPECT_TRUE(character.dbFailures->empty());
    Database db = character.database();
    EXPECT_EQ(tableRows(db, "ascension_12"), (StringMap{{"a", "3"}}));
    EXPECT_EQ(tableRows(db, "day_12_5"), (StringMap{{"d", "2"}}));
}

// The load takes a session stateset by the rules that the check holds it to, with the same words
// for what breaks them: a character that can stand in a file name, an ascension number up to the
// run after 2^31 - 1 finished ascensions, a day up to 2^31 - 1.
TEST(SessionRules, TheLoadAndTheCheckHoldTheSameRules) {
    // Builds the expected message. The value is quoted by printValue, so control characters and
    // blanks show in the message as that function prints them.
    auto number = [](const std::string& name, const std::string& largest, const std::string& value) {
        return "the session stateset's \"" + name + "\" (" + printValue(value) + ") is no whole number from 0 to " +
               largest;
    };
    // The limit is one above that of the day: 2147483647 finished ascensions make 2147483648 the
    // number of the current run.
    auto ascension = [&](const std::string& value) { return number("ascension number", "2147483648", value); };
    auto day = [&](const std::string& value) { return number("day", "2147483647", value); };
    auto character = [](const std::string& value) {
        return "the session stateset's \"character\" (" + printValue(value) + ") is no file name component";
    };
    struct Case {
        std::string key;
        std::string value;
        std::string error;  // empty when the stateset is taken
    };
    // Values just inside and just outside each limit, and one too large for 64 bits. The last name
    // is built with its length, because a plain C string would end at the zero byte and pass as
    // "a".
    const std::vector<Case> cases = {
        {"ascension number", "0", ""},
        {"ascension number", "2147483648", ""},
        {"day", "2147483647", ""},
        {"day", "007", ""},
        {"character", "Other Char", ""},
        {"ascension number", "2147483649", ascension("2147483649")},
        {"ascension number", "-4", ascension("-4")},
        {"ascension number", "x", ascension("x")},
        {"ascension number", "9223372036854775807", ascension("9223372036854775807")},
        {"day", "2147483648", day("2147483648")},
        {"day", "-1", day("-1")},
        {"day", "99999999999999999999", day("99999999999999999999")},
        {"day", " ", day(" ")},
        {"character", "bad/name", character("bad/name")},
        {"character", std::string("a\0b", 3), character(std::string("a\0b", 3))},
    };
    // An empty result means that nothing was thrown, which matches the empty `error` of the
    // accepted cases.
    auto errorOf = [](const std::function<void()>& action) {
        try {
            action();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    for (const Case& c : cases) {
        StringMap session = {{"character", "Testchar"}, {"pwd", "ffff"}, {"ascension number", "13"}, {"day", "5"}};
        session[c.key] = c.value;
        EXPECT_EQ(errorOf([&] { checkSessionStateset(session); }), c.error) << c.key << " " << c.value;
        // The character has to be made before the file is written, since its constructor points
        // QUELVANE_DIRECTORY at a new temporary directory. A new one for each case keeps files of
        // earlier cases out.
        ScriptedCharacter scripted;
        writeStateFile(sessionFile, session);
        EXPECT_EQ(errorOf([&] { (void)loadStatesets(scripted.ref()); }), c.error) << c.key << " " << c.value;
    }
    // The load asks the game for a missing name or day; a store cannot do without them.
    for (const std::string name : {"character", "ascension number", "day"}) {
        StringMap session = {{"character", "Testchar"}, {"ascension number", "13"}, {"day", "5"}};
        session.erase(name);
        EXPECT_EQ(errorOf([&] { checkSessionStateset(session); }), "the session stateset has no " + printValue(name));
    }
}

// The file is written anew as a whole, so a removed key disappears from it. In the table, rows are
// only added or replaced, so "kept" stays there with its old value.
TEST(StoreStatesets, SavingAgainReplacesRowsAndKeepsRemovedKeys) {
    ScriptedCharacter character;
    RefType ref = character.ref();
    loaded(ref);
    setState(*ref.stateCell, "day", "turn", "1");
    setState(*ref.stateCell, "day", "kept", "old");
    storeStatesets(ref);
    unsetState(*ref.stateCell, "day", "kept");
    setState(*ref.stateCell, "day", "turn", "2");
    storeStatesets(ref);

    EXPECT_EQ(readStateFile("day-Testchar-13-5.state"), (StringMap{{"turn", "2"}}));
    Database db = character.database();
    EXPECT_EQ(tableRows(db, "day_13_5"), (StringMap{{"kept", "old"}, {"turn", "2"}}));
    EXPECT_TRUE(character.dbFailures->empty());
}

// A store of unchanged statesets changes no row; a changed value changes its row alone.
TEST(StoreStatesets, OnlyChangedRowsAreWritten) {
    ScriptedCharacter character;
    RefType ref = character.ref();
    int rowsChanged = 0;
    // `run` takes the character's own function before the wrapper replaces it. That function opens
    // a new connection for each action, and sqlite3_total_changes counts from the opening of a
    // connection, so the sum adds each action's changes once.
    ref.sessionData.withStateDb = [&rowsChanged, run = ref.sessionData.withStateDb](const RefType& r, DbAction action) {
        run(r, [&rowsChanged, action](Database& db) {
            action(db);
            rowsChanged += sqlite3_total_changes(db.handle());
        });
    };
    loaded(ref);
    setState(*ref.stateCell, "day", "turn", "1");
    storeStatesets(ref);
    // The count includes rows written while loading, so only its being above zero is checked here;
    // the exact checks follow after the reset.
    EXPECT_GT(rowsChanged, 0);

    rowsChanged = 0;
    storeStatesets(ref);
    // Each action has a connection of its own here, with no memory of earlier stores, so the
    // writing itself has to leave equal rows untouched.
    EXPECT_EQ(rowsChanged, 0);

    setState(*ref.stateCell, "day", "turn", "2");
    storeStatesets(ref);
    EXPECT_EQ(rowsChanged, 1);
    Database db = character.database();
    EXPECT_EQ(tableRows(db, "day_13_5"), (StringMap{{"turn", "2"}}));
    EXPECT_TRUE(character.dbFailures->empty());
}

// The state database's connection remembers what it wrote: a store of statesets it holds already
// runs no statement but the check for other connections' changes, and a table that another
// connection changed is written again.
TEST(StoreStatesets, AStoreOfWhatTheTablesHoldWritesNothingUnlessAnotherConnectionChangedThem) {
    ScriptedCharacter character;
    RefType ref = character.ref();
    // One connection serves the whole test, unlike the character's own function, which opens one
    // for each action. What a connection remembers can only show this way.
    Database db = character.database();
    int statements = 0;
    // SQLite calls this each time a statement starts to run on this connection. The third argument
    // of the callback's type is unused; the counter comes back as the context pointer given last.
    sqlite3_trace_v2(
        db.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* count, void*, void*) {
            ++*static_cast<int*>(count);
            return 0;
        },
        &statements);
    // Runs the action directly on the traced connection. Failures are not collected here but
    // thrown on to the test.
    ref.sessionData.withStateDb = [&db](const RefType&, const DbAction& action) { action(db); };
    loaded(ref);
    setState(*ref.stateCell, "day", "turn", "1");
    storeStatesets(ref);
    statements = 0;
    storeStatesets(ref);
    EXPECT_EQ(statements, 1);

    // Each change finds the row "turn" = "1" again, because the store of the round before restored
    // it. After the DROP the store has to create the table as well as the row.
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"a row changed", "UPDATE day_13_5 SET value = 'x' WHERE name = 'turn';"},
        {"a row removed", "DELETE FROM day_13_5 WHERE name = 'turn';"},
        {"the table removed", "DROP TABLE day_13_5;"},
    };
    for (const auto& [what, sql] : changes) {
        // The change has to come through a second connection: made on `db` it would not count as
        // another connection's change, and it would not test the check for one.
        Database other = character.database();
        dbExec(other, sql);
        storeStatesets(ref);
        EXPECT_EQ(tableRows(db, "day_13_5"), (StringMap{{"turn", "1"}})) << what;
    }
}

// The files are written in the order session, character, ascension, day, and each case lists those
// that come before the first name that cannot be built. Without a character only the session file
// is there, as its name needs nothing but the session key; a bad day stops just the last file.
TEST(StoreStatesets, ABadSessionMapFailsAtTheFirstFileThatNeedsIt) {
    struct Case {
        std::string what;
        StringMap session;
        std::set<std::string> written;
    };
    const std::string charFile = "char-Testchar.state";
    const std::string ascensionFile = "ascension-Testchar-13.state";
    const std::vector<Case> cases = {
        {"no character", {{"ascension number", "13"}, {"day", "5"}}, {sessionFile}},
        {"no ascension number", {{"character", "Testchar"}, {"day", "5"}}, {sessionFile, charFile}},
        {"ascension number not a number",
         {{"character", "Testchar"}, {"ascension number", "13a"}, {"day", "5"}},
         {sessionFile, charFile}},
        {"no day", {{"character", "Testchar"}, {"ascension number", "13"}}, {sessionFile, charFile, ascensionFile}},
        {"day not a number",
         {{"character", "Testchar"}, {"ascension number", "13"}, {"day", ""}},
         {sessionFile, charFile, ascensionFile}},
    };
    for (const Case& c : cases) {
        ScriptedCharacter character;
        RefType ref = character.ref();
        int queued = 0;
        // Counts the actions instead of running them. None may be queued when a file fails, so the
        // database gets no part of a bad state.
        ref.sessionData.withStateDb = [&queued](const RefType&, const DbAction&) { ++queued; };
        // The state goes straight into the cell, since a load would ask the game for the missing
        // values or refuse the bad ones.
        ref.stateCell->set(withSession(c.session));
        EXPECT_THROW(storeStatesets(ref), std::runtime_error) << c.what;
        EXPECT_EQ(stateFiles(character), c.written) << c.what;
        EXPECT_EQ(queued, 0) << c.what;
    }
}

// Unlike the load, which throws without a session key, the store returns quietly. The second
// request has a key but a fresh, empty cell.
TEST(StoreStatesets, NothingWithoutASessionKeyOrAState) {
    ScriptedCharacter character;
    RefType noKey = character.ref(std::nullopt);
    noKey.stateCell->set(withSession({{"character", "Testchar"}, {"ascension number", "13"}, {"day", "5"}}));
    storeStatesets(noKey);
    storeStatesets(character.ref());
    EXPECT_TRUE(stateFiles(character).empty());
}

TEST(ClearSessionState, TheNextLoadAsksForTheSessionAgain) {
    ScriptedCharacter character;
    RefType ref = character.ref();
    StateSets first = loaded(ref);
    storeStatesets(ref);

    // Clearing through another request of the same cookie works, because what is emptied belongs
    // to the session key and not to the request's cell.
    clearSessionState(character.ref());
    // The file is not deleted but overwritten with an empty map. The session's table keeps its
    // rows, as the next check shows.
    EXPECT_EQ(slurp(character.stateDir() + sessionFile), "fromList []\n");
    Database db = character.database();
    EXPECT_EQ(tableRows(db, "session_" + key), first.session);

    // Forgets the calls of the first load, so the counts below are those of the second one alone.
    character.game->calls.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(loaded(character.ref()), first);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("Retrieving session data..."), std::string::npos);
    // the day maps know this game day: the file by the pane, the table by the session table
    EXPECT_EQ(character.sheetReads(), 0U);
    // The session's table still names the ascension and day, so the database's preparation does
    // not need the status.
    EXPECT_EQ(character.reads("getStatus"), 0U);
}

// A session that goes on into the next ascension: once its stateset is emptied the next load
// finds the new ascension, and the store writes into tables of it that no load made.
TEST(StoreStatesets, ANewAscensionGetsItsTables) {
    ScriptedCharacter character;
    RefType before = character.ref();
    loaded(before);
    storeStatesets(before);
    clearSessionState(before);
    // With no turns in the new run, the run's starting point moves from 12000 to 12345. The day
    // map is therefore another file, and the load finds ascension 14, day 1 although the rollover
    // is the same. Numbers not named here go back to their defaults.
    character.show(CharacterNumbers{.turnsthisrun = 0, .ascensions = 13, .dayThisRun = 1});

    RefType after = character.ref();
    testing::internal::CaptureStdout();
    const StateSets state = loaded(after);
    // The text is thrown away, but the call is needed to end the capture.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(state.session.at("ascension number"), "14");
    EXPECT_EQ(state.session.at("day"), "1");
    setState(*after.stateCell, "ascension", "visits", "1");
    setState(*after.stateCell, "day", "turn", "1");
    storeStatesets(after);
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(character.dbFailures->empty()) << character.dbFailures->front();
    Database db = character.database();
    EXPECT_EQ(tableRows(db, "ascension_14"), (StringMap{{"visits", "1"}}));
    EXPECT_EQ(tableRows(db, "day_14_1"), (StringMap{{"turn", "1"}}));
    EXPECT_EQ(tableRows(db, "session_" + key).at("ascension number"), "14");
}

TEST(GetCharName, TheConnectionsCharacter) {
    ScriptedCharacter character;
    RefType ref = character.ref();
    EXPECT_EQ(getCharName(ref), "Testchar");
    ref.connection.characterName.reset();
    EXPECT_THROW(getCharName(ref), std::runtime_error);
}

// With the proxy's own state database workers the preparation queued by a load runs before the
// store's rows, so every row lands in its table.
TEST(StatesetDatabase, OnTheStateDatabaseWorker) {
    ScriptedCharacter character;
    // The caches are shared with the request's function, which holds its own reference, so they
    // live as long as something can still queue an action.
    auto caches = std::make_shared<DatabaseCaches>();
    RefType ref = character.ref();
    ref.sessionData.withStateDb = [caches](const RefType& r, DbAction action) {
        withStateDb(*caches, r, std::move(action));
    };
    // the worker reads the game while the load does
    auto gameLock = std::make_shared<std::mutex>();
    // The original functions are captured before they are replaced. Both wrappers take the same
    // mutex because they work on the same ScriptedGame, one possibly on the worker's thread and
    // the other on this one.
    ref.pageFetch = [gameLock, fetch = ref.pageFetch](const RefType& r, const Uri& uri,
                                                      const std::optional<FormParams>& params) {
        std::lock_guard hold(*gameLock);
        return fetch(r, uri, params);
    };
    ref.getStatus = [gameLock, status = ref.getStatus](const RefType& r) {
        std::lock_guard hold(*gameLock);
        return status(r);
    };
    testing::internal::CaptureStdout();
    loaded(ref);
    setState(*ref.stateCell, "day", "turn", "1");
    storeStatesets(ref);
    // This action is queued last, so once it runs, the preparation and the store's rows are done.
    // Without the wait the output and the tables could be read too early. The promise may be
    // captured by reference because the test waits before leaving its scope.
    std::promise<void> done;
    ref.sessionData.withStateDb(ref, [&done](Database&) { done.set_value(); });
    done.get_future().wait();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("opening state db: character-Testchar.state.sqlite3\n"), std::string::npos);
    // Failures on the worker show up in the output and not in the character's `dbFailures`, since
    // the function that fills that list was replaced above.
    EXPECT_EQ(output.find("failed"), std::string::npos) << output;
    Database db = character.database();
    EXPECT_EQ(tableRows(db, "day_13_5"), (StringMap{{"turn", "1"}}));
    EXPECT_EQ(tableRows(db, "session_" + key).at("day"), "5");
}

}  // namespace
}  // namespace quelvane
