/*
 * Runs log_turn_data against a real SQLite database in a fresh working directory and compares what
 * it leaves there: a row of pageloads and a line in a detailed log named after character and
 * ascension. PageLoadRun holds the request, runs database actions at once and leaves log actions
 * in a queue, so the log files can be read only after drain() has run them. The tests cover the
 * exact record, passwords left out, a database that fails, lines appended across ascensions, and
 * requests refused before anything is recorded.
 */
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Logging.h"
#include "Logging/PageLoad.h"
#include "State.h"
#include "support/EnvVar.h"
#include "support/Scoped.h"
#include "support/TempDir.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The tests read rows with SELECT * and index them by this column order: 0 is idx, 7 requestedurl,
// 8 parameters, 9 retrievedurl and 10 pagetext. Moving a column shifts those indexes.
const std::string createPageloads =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
    "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

// md5("abc123"), the session key of the cookie below.
const std::string sessionKey = "e99a18c428cb38d5f260853678922e03";

// Fills just the two session entries that name the detailed log: "Zeta" and "12" lead to
// Zeta-12-detailed.txt. The other sets stay empty.
StateSets sessionOf(const std::string& character, const std::string& ascension) {
    StateSets state;
    state.session = {{"character", character}, {"ascension number", ascension}};
    return state;
}

// A request of character "Zeta" in ascension 12 with its data directory in a fresh directory. The
// page-load database is a real one there, with the table its opener makes; its actions run as
// soon as they are queued. The log queue is drained by the test.
class PageLoadRun {
public:
    PageLoadRun() : dataDir_("QUELVANE_DIRECTORY", dir_.path()), cwd_(dir_.path()) {
        db_ = std::make_shared<Database>(openDatabaseIn("sqlite3 log", "test.sqlite3"));
        dbExec(*db_, createPageloads);
        ref.logQueue = std::make_shared<LogQueue>();
        ref.stateCell = std::make_shared<StateCell>(sessionOf("Zeta", "12"));
        ref.connection.cookieHeader = "PHPSESSID=abc123; other=1";
        // The closure holds its own references to the database and the counter, so it doesn't
        // depend on the address of this object. The action runs inside the call, which means an
        // error it raises reaches the caller directly.
        ref.sessionData.withLogDb = [db = db_, calls = withLogDbCalls](const RefType&, DbAction action) {
            ++*calls;
            action(*db);
        };
    }
    PageLoadRun(const PageLoadRun&) = delete;
    PageLoadRun& operator=(const PageLoadRun&) = delete;
    ~PageLoadRun() { drain(); }  // nothing may land once the working directory is restored

    // Runs the queued log actions as the log writer would, counting them.
    size_t drain() {
        // The queue is asked again after each action, so an action queued by a running one is run
        // too. The count lets a test prove that nothing was queued at all.
        size_t ran = 0;
        while (auto action = ref.logQueue->tryPop()) {
            (*action)();
            ++ran;
        }
        return ran;
    }

    // Ordering by idx gives the rows in the order they were inserted.
    std::vector<DbRow> rows() { return dbQuery(*db_, "SELECT * FROM pageloads ORDER BY idx;"); }
    std::string detailedLog(const std::string& name) const { return slurp(dir_.file("logs/detailed/" + name)); }
    std::string workFile(const std::string& name) const { return slurp(dir_.file(name)); }
    // A directory that was never made counts as having no files; is_empty would throw on a missing
    // path, hence the check before it.
    bool detailedDirHasFiles() const {
        const fs::path dir = dir_.file("logs/detailed");
        return fs::exists(dir) && !fs::is_empty(dir);
    }

    RefType ref;
    // Shared with the withLogDb closure set in the constructor. A test that puts another function
    // in its place stops the count.
    std::shared_ptr<int> withLogDbCalls = std::make_shared<int>(0);

private:
    // Declared before dataDir_ and cwd_, which take its path while being built. Members are
    // destroyed in reverse, so the working directory and the variable are restored before the
    // directory object goes.
    TempDir dir_;
    ScopedEnv dataDir_;
    ScopedCwd cwd_;
    std::shared_ptr<Database> db_;
};

// 2011-06-01 09:05:07.25 UTC.
const TimePoint loadTime = TimePoint(sys_days{year{2011} / 6 / 1}.time_since_epoch() + 9h + 5min + 7s + 250ms);

// One call of log_turn_data and what it should leave behind. A state or parameter list that is
// absent prints as "Nothing" in the detailed line but is NULL, an empty optional, in the row.
struct PageLoadCase {
    std::string name;
    std::optional<StateSets> statebefore;
    std::optional<FormParams> parameters;
    std::string expectedLine;
    std::optional<std::string> expectedStatebefore;
    std::optional<std::string> expectedParameters;
};

TEST(PageLoad, RecordsOneRowAndOneDetailedLine) {
    // Fixes the local zone, so a time printed in local form would read 09:05:07.25 UTC as well.
    ScopedTimeZone utc("UTC");
    StateSets before;
    before.request = {{"r", "1"}};
    before.session = {{"character", "Zeta"}};
    before.character = {{"hp", "10"}, {"class", "Sauceror"}};
    before.day = {{"fight.round", "2"}};
    // The two states differ only in the quest entry, so a row with before and after swapped would
    // not match.
    StateSets after = before;
    after.ascension = {{"quest", "done"}};
    // A quote, a backslash, a newline, and the byte 233.
    const std::string page = "<p class=\"x\">a\\b\n\351</p>";

    // Page text is escaped twice in the detailed line: a quote becomes \" when the text is shown
    // as a string, then \\\" when that string is shown inside the list. The newline ends up as \\n
    // and the byte 233 as \\233. The URLs are escaped once. State entries come out sorted by key
    // (class before hp), whereas parameters keep their given order, with "password" dropped and
    // "pwd" kept.
    const std::vector<PageLoadCase> cases = {
        {"state and parameters", before, FormParams{{"who", "me"}, {"password", "hunter2"}, {"pwd", "x"}},
         R"~([("time","2011-06-01 09:05:07.25 UTC"),("type","\"page load\""),("status","\"{\\\"hp\\\":\\\"10\\\"}\""),)~"
         R"~(("state","Just (fromList [(\"r\",\"1\")],fromList [(\"character\",\"Zeta\")],)~"
         R"~(fromList [(\"class\",\"Sauceror\"),(\"hp\",\"10\")],fromList [],fromList [(\"fight.round\",\"2\")])"),)~"
         R"~(("session id","\"e99a18c428cb38d5f260853678922e03\""),("requested url","/fight.php?action=attack"),)~"
         R"~(("parameters","Just [(\"who\",\"me\"),(\"pwd\",\"x\")]"),)~"
         R"~(("retrieved url","http://127.0.0.1:8/fight.php?action=attack"),)~"
         R"~(("page text","\"<p class=\\\"x\\\">a\\\\b\\n\\233</p>\"")])~",
         R"~([("character",fromList [("class","Sauceror"),("hp","10")]),("ascension",fromList []),)~"
         R"~(("day",fromList [("fight.round","2")])])~",
         R"~([("who","me"),("pwd","x")])~"},
        {"neither", std::nullopt, std::nullopt,
         R"~([("time","2011-06-01 09:05:07.25 UTC"),("type","\"page load\""),("status","\"{\\\"hp\\\":\\\"10\\\"}\""),)~"
         R"~(("state","Nothing"),("session id","\"e99a18c428cb38d5f260853678922e03\""),)~"
         R"~(("requested url","/fight.php?action=attack"),("parameters","Nothing"),)~"
         R"~(("retrieved url","http://127.0.0.1:8/fight.php?action=attack"),)~"
         R"~(("page text","\"<p class=\\\"x\\\">a\\\\b\\n\\233</p>\"")])~",
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new run for each case, so that the row's idx is 1 and the detailed log holds a single
        // line.
        PageLoadRun run;
        log_turn_data(run.ref, "{\"hp\":\"10\"}", loadTime, c.statebefore,
                      *Uri::parseReference("/fight.php?action=attack"), c.parameters,
                      *Uri::parseReference("http://127.0.0.1:8/fight.php?action=attack"), page, "{\"hp\":\"9\"}",
                      after);
        // The log lines are still waiting in the queue here; without this the files read below
        // would lack them.
        run.drain();

        EXPECT_EQ(run.detailedLog("Zeta-12-detailed.txt"), c.expectedLine + "\n");
        const std::vector<DbRow> rows = run.rows();
        ASSERT_EQ(rows.size(), 1u);
        // In the row, the state texts carry only the character, ascension and day sets, not the
        // request and session sets seen in the detailed line. The page is stored as its raw bytes,
        // without escapes.
        const DbRow expectedRow = {
            "1",
            "2011-06-01 09:05:07.25 UTC",
            "{\"hp\":\"10\"}",
            "{\"hp\":\"9\"}",
            c.expectedStatebefore,
            R"~([("character",fromList [("class","Sauceror"),("hp","10")]),("ascension",fromList [("quest","done")]),)~"
            R"~(("day",fromList [("fight.round","2")])])~",
            sessionKey,
            "/fight.php?action=attack",
            c.expectedParameters,
            "http://127.0.0.1:8/fight.php?action=attack",
            page,
        };
        EXPECT_EQ(rows[0], expectedRow);
        // A NULL column has no text to search, so it is skipped.
        for (const auto& column : rows[0]) {
            if (column) {
                EXPECT_EQ(column->find("hunter2"), std::string::npos);
            }
        }
        EXPECT_EQ(run.detailedLog("Zeta-12-detailed.txt").find("hunter2"), std::string::npos);

        // The debug line names the file; the timing line the retrieved page.
        const std::string debug = run.workFile("debug-log.txt");
        // Matching starts at the "] " that closes the time stamp and stops at the "[" before the
        // duration, because both values change from run to run.
        EXPECT_NE(debug.find("] writing log: Zeta-12-detailed.txt\n"), std::string::npos) << debug;
        EXPECT_NE(debug.find("] logtime interval: log turn data: http://127.0.0.1:8/fight.php?action=attack ["),
                  std::string::npos)
            << debug;
        EXPECT_NE(
            run.workFile("timing-log.txt").find("ms] log turn data: http://127.0.0.1:8/fight.php?action=attack\n"),
            std::string::npos);
    }
}

// A password in a query string reaches neither the record nor the logs; the record keeps a
// long value whole, since it is read back.
TEST(PageLoad, LoggedUrisShowNoPasswordAndTheRecordKeepsLongValues) {
    PageLoadRun run;
    // Longer than the 65536 bytes at which the log of downloaded files cuts a parameter, so a cut
    // applied here would show.
    const std::string longValue(100000, 'v');
    log_turn_data(run.ref, "{}", loadTime, std::nullopt, mkuri("/login.php?loginname=me&password=hunter2"),
                  FormParams{{"long", longValue}}, mkuri("http://127.0.0.1:8/login.php?password=hunter2&x=1"), "page",
                  "{}", std::nullopt);
    run.drain();
    const std::vector<DbRow> rows = run.rows();
    ASSERT_EQ(rows.size(), 1u);
    // Only the value goes: the name and its "=" stay, and what follows is kept, as in
    // "password=&x=1" below.
    EXPECT_EQ(rows[0][7], "/login.php?loginname=me&password=");
    EXPECT_EQ(rows[0][9], "http://127.0.0.1:8/login.php?password=&x=1");
    EXPECT_EQ(rows[0][8], "[(\"long\",\"" + longValue + "\")]");
    const std::string line = run.detailedLog("Zeta-12-detailed.txt");
    EXPECT_NE(line.find("(\"requested url\",\"/login.php?loginname=me&password=\")"), std::string::npos);
    EXPECT_NE(line.find(longValue), std::string::npos);
    for (const std::string& file :
         {run.detailedLog("Zeta-12-detailed.txt"), run.workFile("debug-log.txt"), run.workFile("timing-log.txt")})
        EXPECT_EQ(file.find("hunter2"), std::string::npos) << file.substr(0, 300);
}

// A page-load database that cannot be opened loses its row, not the detailed log's line.
TEST(PageLoad, ADatabaseThatCannotBeOpenedIsPrintedAndTheLineStillWritten) {
    PageLoadRun run;
    // Replaces the working function of the run, so the failure comes from the call itself before
    // any action is run.
    run.ref.sessionData.withLogDb = [](const RefType&, DbAction) {
        throw std::runtime_error("unable to open database file");
    };
    // The message is printed during log_turn_data, not by a queued action, so the capture ends
    // before drain(). Comparing the whole output also shows that nothing else is printed.
    testing::internal::CaptureStdout();
    log_turn_data(run.ref, "{}", loadTime, std::nullopt, mkuri("/main.php"), std::nullopt,
                  mkuri("http://127.0.0.1:8/main.php"), "page", "{}", std::nullopt);
    const std::string printed = testing::internal::GetCapturedStdout();
    run.drain();
    EXPECT_EQ(printed, "log_page_load: the page-load database cannot be used: unable to open database file\n");
    EXPECT_NE(run.detailedLog("Zeta-12-detailed.txt").find("(\"requested url\",\"/main.php\")"), std::string::npos);
}

TEST(PageLoad, LinesAppendAndFollowTheSessionsAscensionAtLoggingTime) {
    PageLoadRun run;
    const Uri uri = *Uri::parseReference("/main.php");
    // Drains after each page, so that its line is in the file before the next step changes the
    // session.
    const auto logPage = [&](const std::string& text) {
        log_turn_data(run.ref, "s", loadTime, std::nullopt, uri, std::nullopt, uri, text, "s", std::nullopt);
        run.drain();
    };
    logPage("one");
    logPage("two");
    // Changes the running session only. The third page must move to Zeta-13-detailed.txt, while
    // its row joins the same table.
    setState(*run.ref.stateCell, "session", "ascension number", "13");
    logPage("three");

    const auto pageTexts = [](const std::string& log) {
        std::vector<std::string> texts;
        std::istringstream in(log);
        // Page text is the last field, so the last comma followed by a quote comes just before it.
        // For a line ending in ("page text","\"one\"")] this keeps "\"one\"")]. It relies on the
        // page texts holding no such pair themselves.
        for (std::string line; std::getline(in, line);) texts.push_back(line.substr(line.rfind(",\"") + 1));
        return texts;
    };
    EXPECT_EQ(pageTexts(run.detailedLog("Zeta-12-detailed.txt")),
              (std::vector<std::string>{R"~("\"one\"")])~", R"~("\"two\"")])~"}));
    EXPECT_EQ(pageTexts(run.detailedLog("Zeta-13-detailed.txt")), (std::vector<std::string>{R"~("\"three\"")])~"}));
    const std::vector<DbRow> rows = run.rows();
    ASSERT_EQ(rows.size(), 3u);
    // The idx values run 1, 2, 3 across the change of ascension.
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], std::to_string(i + 1));
        EXPECT_EQ(rows[i][10], (std::vector<std::string>{"one", "two", "three"})[i]);
    }
}

// setUp spoils one thing in a run that would otherwise succeed, and errorHolds is a part of the
// message that must name it.
struct RefusedCase {
    std::string name;
    std::function<void(RefType&)> setUp;
    std::string errorHolds;
};

TEST(PageLoad, RefusesAndRecordsNothingWithoutUsableNamesOrSessionKey) {
    // The name with a NUL is built with an explicit length of 5, since a plain literal would end
    // at "Ze" and be a usable name. The error prints the byte as \NUL.
    const std::vector<RefusedCase> cases = {
        {"no state", [](RefType& ref) { ref.stateCell->set(std::nullopt); }, "no state is loaded"},
        {"no character", [](RefType& ref) { unsetState(*ref.stateCell, "session", "character"); }, "\"character\""},
        {"no ascension number", [](RefType& ref) { unsetState(*ref.stateCell, "session", "ascension number"); },
         "\"ascension number\""},
        {"character with a slash", [](RefType& ref) { ref.stateCell->set(sessionOf("../Zeta", "12")); }, "../Zeta"},
        {"ascension with a slash", [](RefType& ref) { ref.stateCell->set(sessionOf("Zeta", "12/x")); }, "12/x"},
        {"character with a NUL", [](RefType& ref) { ref.stateCell->set(sessionOf(std::string("Ze\0ta", 5), "12")); },
         "Ze\\NULta"},
        {"no cookie", [](RefType& ref) { ref.connection.cookieHeader.reset(); }, "session key"},
        {"no PHPSESSID", [](RefType& ref) { ref.connection.cookieHeader = "other=1"; }, "session key"},
    };
    const Uri uri = *Uri::parseReference("/main.php");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageLoadRun run;
        c.setUp(run.ref);
        // Written out instead of using EXPECT_THROW because the message is checked too.
        // ADD_FAILURE records the failure without throwing, so the checks after the block still
        // run.
        try {
            log_turn_data(run.ref, "s", loadTime, std::nullopt, uri, std::nullopt, uri, "page", "s", std::nullopt);
            ADD_FAILURE() << "log_turn_data did not fail";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.errorHolds), std::string::npos) << e.what();
        }
        EXPECT_EQ(run.drain(), 0u);  // not even a debug or timing line
        // Stronger than the empty table checked next: the refusal must come before the database is
        // even asked for.
        EXPECT_EQ(*run.withLogDbCalls, 0);
        EXPECT_TRUE(run.rows().empty());
        EXPECT_FALSE(run.detailedDirHasFiles());
    }
}

}  // namespace
}  // namespace quelvane
