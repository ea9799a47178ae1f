// The system's own pages through the built proxy against the stand-in game server: the "pwd"
// check, the settings page, the settings stored and loaded through the game's action bar, the
// automation trigger, the afterlife into a new ascension, and the log pages' answers.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "State.h"
#include "support/ProxyUnderTest.h"

namespace quelvane {
namespace {

using testing::AnyOf;
using testing::Eq;
using testing::HasSubstr;
using testing::Matcher;
using testing::Not;
using testing::Value;

using namespace std::string_literals;

// The marking printer, which also shows the day stateset's "x".
const char* const printerShowingX = R"lua(
local visits, x = "-", "-"
if can_read_state() == "yes" then
  visits = get_state("ascension", "visits")
  x = get_state("day", "x")
end
return "[printer " .. path .. " state=" .. can_read_state() .. " visits=" .. visits .. " x=" .. x .. "]" .. text
)lua";

// Derived from the session id that the fixture logs in and that get() sends, so a change of that
// id must be made in all of these places. Its 32 hex digits are also what the tests shorten or
// lengthen to make wrong values.
const std::string pwd = md5Hex("abc123");  // the stand-in's pwd hash of the session
// The session's state file is named by the same digest, not by the id itself.
const std::string sessionFile = "session-" + md5Hex("abc123") + ".state";

class OwnPagesEndToEnd : public ::testing::Test {
protected:
    // The order matters: the printer is written after the marking scripts, so that this one is in
    // place, and the temporary stream closes at the end of its statement, so the whole script is
    // on disk before the proxy starts.
    OwnPagesEndToEnd() {
        installMarkingScripts(proxy.work.path());
        std::ofstream(proxy.work.file("scripts/printer.lua")) << printerShowingX;
        // The name and the number 13 come back in the file names that the tests read, such as
        // day-Testchar-13-5.state and ascension-Testchar-13.state.
        proxy.recordLogin("abc123", "Testchar", 13);
        proxy.start();
    }

    ProxyAnswer get(const std::string& target, const std::optional<std::string>& body = std::nullopt) {
        ProxyAnswer answer = proxy.request(target, "abc123", body);
        settledCounts(proxy.standin);
        return answer;
    }

    // Requests of the stand-in's journal for that path.
    size_t gameRequestsFor(const std::string& path) const {
        size_t count = 0;
        // A comparison by prefix: "/actionbar.php" also counts the targets that begin
        // "/actionbar.php?action=fetch", while the longer prefix counts the fetches alone.
        for (const nlohmann::json& entry : proxy.standin.journal())
            count += entry["target"].get<std::string>().starts_with(path) ? 1 : 0;
        return count;
    }

    // GoogleTest builds a new fixture for each test, so state, journal and printed output do not
    // carry over from one test to another, though they do between the cases within one.
    ProxyUnderTest proxy;
};

TEST_F(OwnPagesEndToEnd, PagesThatCheckPwdRunOnlyWithTheSessionsOwn) {
    // A refusal is told by the body, not by the status: both outcomes are answered with 200, and
    // without `ranWith` the body must be exactly "Invalid pwd field".
    struct Case {
        std::string what;
        std::string target;
        std::optional<std::string> body;
        std::optional<std::string> ranWith;  // the answer's start when the page ran; refused otherwise
    };
    // Ends at "value=", so that each case can append its own value. The values 1, 2 and 3 differ
    // so that the one left in the day file tells which case got through.
    const std::string set = "/custom-settings?action=set+state&stateset=day&name=x&value=";
    const std::string trigger = "/quelvane-automation-script";
    const std::string load = "/custom-load-settings";
    const std::string store = "/custom-store-settings";
    const std::string nothingStored = "Error: No quelvane settings stored on server.";
    // The wrong values are wrong in different ways: much too short, the right one without its
    // first digit, the right one with a digit more, empty, and a full digest of another id. The
    // order counts too: the load that passes the check runs before the store that does, so it
    // still finds nothing stored.
    const std::vector<Case> cases = {
        {"settings, no pwd", set + "1", std::nullopt, std::nullopt},
        {"settings, a wrong pwd", set + "2&pwd=0123", std::nullopt, std::nullopt},
        {"settings, the right pwd in the body", set + "3", "pwd=" + pwd, "[printer "},
        {"automation, no pwd", trigger, std::nullopt, std::nullopt},
        {"automation, a wrong pwd", trigger, "pwd=" + pwd.substr(1), std::nullopt},
        {"automation, the right pwd", trigger + "?pwd=" + pwd, std::nullopt, "[printer "},
        {"load, no pwd", load, std::nullopt, std::nullopt},
        {"load, a wrong pwd", load + "?pwd=" + pwd + "0", std::nullopt, std::nullopt},
        {"load, the right pwd", load + "?pwd=" + pwd, std::nullopt, nothingStored},
        {"store, no pwd", store + "?pwd=", std::nullopt, std::nullopt},
        {"store, a wrong pwd", store, "pwd=" + md5Hex("def456"), std::nullopt},
        {"store, the right pwd in the body", store, "pwd=" + pwd, "Stored "},
    };
    for (const Case& c : cases) {
        const ProxyAnswer answer = get(c.target, c.body);
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ") << c.what;
        EXPECT_TRUE(c.ranWith ? answer.body.starts_with(*c.ranWith) : answer.body == "Invalid pwd field")
            << c.what << ": " << answer.body.substr(0, 200);
    }
    // Only the right pwd changed the state, and only it reached the game.
    EXPECT_EQ(proxy.stateFile("day-Testchar-13-5.state").at("x"), "3");
    // One of the three trigger cases carries the right pwd; a refused one that still reached the
    // game would raise this count.
    EXPECT_EQ(gameRequestsFor(trigger), 1u);
    // One fetch for the load and one for the store, which reads the action bar before it writes it
    // back.
    EXPECT_EQ(gameRequestsFor("/actionbar.php?action=fetch"), 2u);
    EXPECT_EQ(gameRequestsFor("/actionbar.php"), 3u);  // and the one store
}

// The session stateset names the character's files and tables: the settings page refuses a change
// to it that the next load would refuse, so later pages keep their state.
TEST_F(OwnPagesEndToEnd, ASessionChangeTheLoadWouldRefuseFailsAndChangesNothing) {
    // Ends at "name=", so each change below supplies the name and the value: "day&value=6" sets
    // "day" to 6.
    const std::string settings = "/custom-settings?pwd=" + pwd + "&action=set+state&stateset=session&name=";
    get("/main.php");
    // The page before this has made the proxy load and save the session, so the copy is of a
    // filled stateset and the comparison at the end means something.
    const StringMap before = proxy.stateFile(sessionFile);
    // In turn: a value that decodes to "bad/name", a number that is none, a number of twenty
    // digits, which is above the largest 64-bit value (18446744073709551615), and two empty
    // values, which in other statesets remove the entry.
    for (const std::string change : {"character&value=bad%2Fname", "ascension+number&value=x",
                                     "day&value=99999999999999999999", "day&value=", "character&value="}) {
        const ProxyAnswer answer = get(settings + change);
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 ") << change;
        EXPECT_THAT(answer.body, HasSubstr("the session stateset")) << change;
        // Asked after each change, not once at the end, since the damage of a bad session value
        // would show when the next page loads its state.
        EXPECT_TRUE(get("/main.php").body.starts_with("[printer /main.php state=yes")) << change;
    }
    EXPECT_EQ(proxy.stateFile(sessionFile), before);
    EXPECT_THAT(proxy.output(), Not(HasSubstr("loadstate exception")));
    // A change within the rules is taken.
    EXPECT_TRUE(get(settings + "day&value=6").body.starts_with("[printer /custom-settings state=yes"));
    // Shows that the refusals above come from the values and not from a ban on changing this
    // stateset.
    EXPECT_EQ(proxy.stateFile(sessionFile).at("day"), "6");
}

TEST_F(OwnPagesEndToEnd, TheStoreAndLoadPagesRoundTripThroughTheGamesActionBar) {
    // Two statesets are filled, the character's and the day's, because they are kept in separate
    // files and both must survive the trip.
    const std::string settings = "/custom-settings?pwd=" + pwd + "&action=set+state&stateset=";
    get(settings + "character&name=greeting&value=stored");
    get(settings + "day&name=x&value=1");

    const ProxyAnswer stored = get("/custom-store-settings?pwd=" + pwd);
    const std::string bar = proxy.standin.sessions()["abc123"]["actionbar"];
    // The size reported is that of the whole action bar as the game now holds it, not of the
    // settings within it.
    EXPECT_EQ(stored.body, "Stored " + std::to_string(bar.size()) + " bytes.");
    EXPECT_EQ(stored.headerLines,
              (std::vector<std::string>{"Content-Type: text/html; charset=UTF-8", "Cache-Control: no-cache"}));
    // This text depends on the order of the keys: "character" comes first under "quelvane state",
    // and "name" before "state".
    EXPECT_THAT(bar, HasSubstr(R"("quelvane state":{"character":{"name":"Testchar","state":)"));
    // The second closing brace ends "quelvane state", so the timestamp is its last member. The
    // 12345 turns are what a later load compares with.
    EXPECT_THAT(bar, HasSubstr(R"("timestamp":{"turnsplayed":"12345"}})"));

    // Changed here since, and taken back from the game whole.
    get(settings + "character&name=greeting&value=changed");
    get(settings + "character&name=only+here&value=1");
    get(settings + "day&name=x&value=2");
    const ProxyAnswer loaded = get("/custom-load-settings?pwd=" + pwd);
    EXPECT_EQ(loaded.statusLine, "HTTP/1.1 200 ");
    EXPECT_EQ(loaded.body, R"(Settings loaded: ["account","skills","ascension flags","day flags"].)");
    // The whole map is compared: "greeting" is back to its stored value and "only here", set after
    // the store, is gone. Loading replaces the stateset and does not merge into it.
    EXPECT_EQ(proxy.stateFile("char-Testchar.state"), (StringMap{{"greeting", "stored"}}));
    EXPECT_EQ(proxy.stateFile("day-Testchar-13-5.state").at("x"), "1");
    // The first 100 characters hold the printer's mark, so the value is the one a script reads
    // through the state, not just the one in the file.
    EXPECT_THAT(get("/main.php").body.substr(0, 100), HasSubstr(" x=1]"));
    EXPECT_EQ(proxy.standin.sessions()["abc123"]["actionbar"], bar);  // loading sends nothing
}

// Stored settings that are refused leave the state as it was; an action bar that is no JSON object
// fails the page.
TEST_F(OwnPagesEndToEnd, TheLoadPageSaysWhatItTookOverOrWhyNothing) {
    // Taken before anything is stored, for the case in which the game has an action bar without
    // these settings.
    const std::string defaultBar = proxy.standin.sessions()["abc123"]["actionbar"];
    const std::string settings = "/custom-settings?pwd=" + pwd + "&action=set+state&stateset=character&name=greeting";
    get(settings + "&value=stored");
    get("/custom-store-settings?pwd=" + pwd);
    // The ordered type keeps the keys as the proxy wrote them, so an altered bar differs from the
    // stored one in the one thing its case changes.
    const nlohmann::ordered_json bar =
        nlohmann::ordered_json::parse(proxy.standin.sessions()["abc123"]["actionbar"].get<std::string>());
    get(settings + "&value=local");

    // Works on a copy, so the cases do not add up: each starts from the same bar that would load.
    auto changed = [&](auto change) {
        nlohmann::ordered_json copy = bar;
        change(copy["quelvane state"]);
        return copy.dump();
    };
    struct Case {
        std::string what;
        std::string bar;
        std::string status;
        std::string answer;
        std::string printed;  // a line the proxy printed
    };
    const std::string nothing = R"(Settings loaded: ["Nothing"].)";
    // The old bar is one turn behind, 12344 against 12345, the smallest step that must be refused.
    // Refused settings still answer 200 and name "Nothing"; a bar of the wrong JSON type is a
    // failure with 500.
    const std::vector<Case> cases = {
        {"nothing stored", defaultBar, "200 ", "Error: No quelvane settings stored on server.", ""},
        {"older than the turns played", changed([](auto& value) { value["timestamp"]["turnsplayed"] = "12344"; }),
         "200 ", nothing, "\nserver settings are old\n"},
        {"without a timestamp", changed([](auto& value) { value.erase("timestamp"); }), "200 ", nothing,
         "\nno turnsplayed timestamp for server settings\n"},
        {"another character's", changed([](auto& value) { value["character"]["name"] = "Otherchar"; }), "200 ", nothing,
         "\nloading character state\n"},
        {"an action bar that is no JSON object", "[1,2]", "500 ", "the action bar is not a JSON object", ""},
    };
    for (const Case& c : cases) {
        proxy.standin.setSession({{"id", "abc123"}, {"actionbar", c.bar}});
        const ProxyAnswer answer = get("/custom-load-settings?pwd=" + pwd);
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 " + c.status) << c.what;
        // A one-line message is the whole body; a failure's text is a part of the 500 answer.
        EXPECT_THAT(answer.body, c.status == "200 " ? Matcher<const std::string&>(Eq(c.answer)) : HasSubstr(c.answer))
            << c.what;
        // The stored bar says "stored" and the state was set to "local" afterwards, so a load that
        // took anything over from the character's part would show here.
        EXPECT_EQ(proxy.stateFile("char-Testchar.state").at("greeting"), "local") << c.what;
    }
    const std::string output = proxy.output();
    // The expected lines begin and end with a line break, so they match whole printed lines and
    // not a part of a longer message.
    for (const Case& c : cases) EXPECT_THAT(output, HasSubstr(c.printed)) << c.what;
}

TEST_F(OwnPagesEndToEnd, TheSettingsPageSetsAndRemovesAValueThatTheNextPageSees) {
    const std::string settings = "/custom-settings?pwd=" + pwd;
    struct Case {
        std::string what;
        std::string query;  // after the pwd
        std::string x;      // as the printer of the settings page and of the next page see it
    };
    // The cases build on each other: the two that change nothing are seen to do so because the
    // value of the first is still there. That value decodes from "a+%3Cb%3E" to "a <b>", which the
    // printer shows unescaped.
    const std::vector<Case> cases = {
        {"set", "&action=set+state&stateset=day&name=x&value=a+%3Cb%3E", "a <b>"},
        {"without a value nothing changes", "&action=set+state&stateset=day&name=x", "a <b>"},
        {"without an action nothing changes", "&stateset=day&name=x&value=2", "a <b>"},
        {"an empty value removes it", "&action=set+state&stateset=day&name=x&value=", ""},
    };
    for (const Case& c : cases) {
        const ProxyAnswer answer = get(settings + c.query);
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ") << c.what;
        // The printer puts its mark before the page's text, so this end covers both the value and
        // the whole text of the settings page.
        EXPECT_TRUE(answer.body.ends_with(" x=" + c.x + "]Empty page.")) << c.what << ": " << answer.body;
        EXPECT_TRUE(answer.body.starts_with("[printer /custom-settings state=yes")) << c.what << ": " << answer.body;
        const ProxyAnswer next = get("/main.php");
        EXPECT_TRUE(next.body.starts_with("[printer /main.php state=yes visits=")) << c.what;
        // Cut at the first "]", the end of the printer's mark; none of the values contains one. If
        // there were no "]", npos + 1 would be 0, the piece empty and the check would fail.
        EXPECT_THAT(next.body.substr(0, next.body.find(']') + 1), HasSubstr(" x=" + c.x + "]")) << c.what;
    }
    // The printed mark shows nothing after "x=" for a removed entry, so the file is what proves
    // that the key itself is gone.
    EXPECT_FALSE(proxy.stateFile("day-Testchar-13-5.state").contains("x"));

    // Another action fails the request and changes nothing.
    const std::string answer = proxy.exchange("GET " + settings +
                                              "&action=drop&stateset=day&name=x&value=1 HTTP/1.1\r\nHost: "
                                              "127.0.0.1\r\nCookie: PHPSESSID=abc123\r\n\r\n");
    // The raw exchange goes past get(), so its wait is made here before the state file is read.
    settledCounts(proxy.standin);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 ")) << answer;
    EXPECT_THAT(answer, HasSubstr("unknown action \"drop\""));
    EXPECT_FALSE(proxy.stateFile("day-Testchar-13-5.state").contains("x"));
}

TEST_F(OwnPagesEndToEnd, TheAutomationTriggerRunsInterceptOnlyWhileAutomationIsOn) {
    const std::string trigger = "/quelvane-automation-script?pwd=" + pwd;
    ProxyAnswer answer = get(trigger);
    // The marks give the order of work: intercept.lua makes the page, process works on it, and the
    // printer, run last, puts its mark in front.
    EXPECT_TRUE(answer.body.starts_with("[printer /quelvane-automation-script state=yes visits=1 x=][intercept GET " +
                                        trigger + "][process /quelvane-automation-script"))
        << answer.body.substr(0, 300);
    EXPECT_THAT(answer.body, Not(HasSubstr("[automate")));
    EXPECT_EQ(answer.headerLines,
              (std::vector<std::string>{"Content-Type: text/html; charset=UTF-8", "Cache-Control: no-cache"}));

    {
        // The braces end this object's life before the state is written and the trigger asked
        // again below.
        FailingScript failing(proxy.work.path(), "intercept");
        answer = get(trigger);
        EXPECT_TRUE(answer.body.starts_with("[printer /error state=yes")) << answer.body.substr(0, 300);
        EXPECT_THAT(answer.body, HasSubstr("<pre style=\"color: red\">intercept.lua error: error running code"));
        // The trigger's own text follows the error, so a failing script still gives a complete
        // page, printed under the path /error.
        EXPECT_TRUE(answer.body.ends_with("</pre>{ Quelvane automation script. }")) << answer.body;
        EXPECT_THAT(proxy.output(), HasSubstr("\nintercept.lua error: error running code (scripts/intercept.lua)"));
    }

    // Written straight into the character's file while the proxy runs; the next request has to
    // pick it up without a restart.
    proxy.writeState("char-Testchar.state", {{"run automation scripts", "no"}});
    // The trigger requests made above are in the journal, and the count of zero below needs it
    // emptied of them.
    proxy.standin.reset();
    answer = proxy.request(trigger, "abc123");  // nothing is fetched, so nothing to wait for
    EXPECT_EQ(answer.body,
              "Automation is currently disabled (scripts are not allowed to download pages). Go to the quelvane "
              "settings to change it.");
    EXPECT_EQ(gameRequestsFor("/quelvane-automation-script"), 0u);
}

// intercept.lua learns how the trigger was asked for; the debug log has the trigger's three steps
// with what it was asked and the page intercept.lua gave.
TEST_F(OwnPagesEndToEnd, TheAutomationTriggerPassesItsMethodAndLogsItsSteps) {
    const std::string trigger = "/quelvane-automation-script";
    // The base URL ends with a slash, so the one that begins the path is dropped.
    const std::string game = proxy.standin.baseUrl() + trigger.substr(1);
    struct Case {
        std::string what;
        std::string target;
        std::optional<std::string> body;
        std::string mark;      // intercept.lua's, in the answer
        std::string shown;     // what the trigger was asked, in the debug lines
        std::string page;      // the page's URI in the last one
        bool failing = false;  // intercept.lua fails
    };
    const std::string pwdParam = "(\"pwd\",\"" + pwd + "\")";
    // For the POST the parameters of the query come before those of the body, and the page's URI
    // has no query, whereas for the GET it keeps it.
    const std::vector<Case> cases = {
        {"GET", trigger + "?pwd=" + pwd, std::nullopt, "[intercept GET " + trigger + "?pwd=" + pwd + "]",
         trigger + "?pwd=" + pwd + " [[" + pwdParam + "]]", game + "?pwd=" + pwd},
        {"POST", trigger + "?a=1", "pwd=" + pwd, "[intercept POST " + trigger + "?a=1]",
         trigger + "?a=1 [[(\"a\",\"1\")," + pwdParam + "]]", game},
        {"a failing intercept.lua", trigger + "?pwd=" + pwd + "&b=2", std::nullopt,
         "intercept.lua error: ", trigger + "?pwd=" + pwd + "&b=2 [[" + pwdParam + ",(\"b\",\"2\")]]", "/error", true},
    };
    for (const Case& c : cases) {
        // Declared outside the condition so that the failing script lasts to the end of the round,
        // through the request and the reading of the log.
        std::optional<FailingScript> failing;
        if (c.failing) failing.emplace(proxy.work.path(), "intercept");
        const ProxyAnswer answer = get(c.target, c.body);
        EXPECT_THAT(answer.body, HasSubstr(c.mark)) << c.what;
        const std::vector<std::string> steps = {"] run-intercept: " + c.shown + "\n",
                                                "] ran-intercept: " + c.shown + "\n",
                                                "] handling: " + c.page + "  <- " + c.shown + "\n"};
        std::string debug;
        // The log may lag behind the answer, so it is read again until the last of the three lines
        // is there. Value() gives a plain bool, so an early try that does not match is no test
        // failure.
        EXPECT_TRUE(eventually([&] {
            return Value(debug = slurp(proxy.work.file("debug-log.txt")), HasSubstr(steps.back()));
        })) << c.what
            << ": " << debug;
        // Each search starts where the line before was found, which checks the order. The log
        // grows from case to case, but `shown` differs in each, so lines of an earlier case cannot
        // match.
        size_t at = 0;
        for (const std::string& step : steps) {
            const size_t found = debug.find(step, at);
            EXPECT_NE(found, std::string::npos) << c.what << ", in this order: " << step;
            // The position moves only on a hit, so after a missing line the remaining ones are
            // still looked for and reported.
            if (found != std::string::npos) at = found;
        }
    }
}

TEST_F(OwnPagesEndToEnd, TheAfterlifeClearsTheSessionAndTheNextPageReadsTheNewAscension) {
    EXPECT_TRUE(get("/main.php").body.starts_with("[printer /main.php state=yes visits=1 "));

    // The game's page, processed and printed with the old state; no intercept.lua or automate.lua.
    for (const std::string& target : {"/afterlife.php"s, "/afterlife.php?action=ascend"s}) {
        const ProxyAnswer answer = get(target);
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ") << target;
        EXPECT_TRUE(answer.body.starts_with("[printer /afterlife.php state=yes")) << answer.body.substr(0, 200);
        EXPECT_THAT(answer.body, HasSubstr("][process /afterlife.php"));
        EXPECT_THAT(answer.body, Not(AnyOf(HasSubstr("[intercept"), HasSubstr("[automate")))) << target;
        // The file stays but has no entries. The second round still prints state=yes, so the next
        // request fills the session again from the game.
        EXPECT_TRUE(proxy.stateFile(sessionFile).empty()) << target;
    }

    // The game has begun the next ascension: its first page counts its own visits.
    EXPECT_TRUE(get("/main.php").body.starts_with("[printer /main.php state=yes visits=1 "));
    const StringMap session = proxy.stateFile(sessionFile);
    EXPECT_EQ(session.at("ascension number"), "14");
    EXPECT_EQ(session.at("day"), "1");
    EXPECT_EQ(proxy.stateFile("ascension-Testchar-14.state").at("visits"), "1");
    // The old ascension counts the first main page and the two afterlife pages: 1 + 1 + 1 = 3. The
    // page after them went to the new file.
    EXPECT_EQ(proxy.stateFile("ascension-Testchar-13.state").at("visits"), "3");

    const std::string database = proxy.data.path() + "state/character-Testchar.state.sqlite3";
    std::vector<DbRow> rows;
    // The database is written apart from the answer, hence the retries. The table is looked up in
    // sqlite_master first, because a SELECT from a table that does not exist yet is an error in
    // SQLite and not an empty result.
    EXPECT_TRUE(eventually([&] {
        Database db(database);
        rows = dbQuery(db, "SELECT name FROM sqlite_master WHERE name = 'ascension_14';");
        if (rows.empty()) return false;
        rows = dbQuery(db, "SELECT value FROM ascension_14 WHERE name = 'visits';");
        return !rows.empty();
    }));
    EXPECT_EQ(rows, std::vector<DbRow>{{"1"}});
    EXPECT_THAT(proxy.output(), Not(HasSubstr("database action failed")));
    EXPECT_TRUE(eventually(
        [&] { return std::filesystem::exists(proxy.data.path() + "logs/detailed/Testchar-14-detailed.txt"); }));
}

TEST_F(OwnPagesEndToEnd, TheLogPagesAnswerTheirPageOrTheirFailure) {
    const std::string detailed = proxy.data.path() + "logs/detailed/";
    std::filesystem::create_directories(detailed);
    // An empty log is still a log: it is listed, and its page is the bare frame
    // "<html><pre></pre></html>".
    std::ofstream(detailed + "Testchar-11-detailed.txt") << "";
    // Has the start of a bzip2 file but no valid data after it, so it appears in the list and
    // fails when it is opened.
    std::ofstream(detailed + "Testchar-12-detailed.txt.bz2") << "BZh9 but cut short";
    struct Case {
        std::string target;
        std::string status;
        std::string body;  // a part of it
    };
    // One `which` selects a log, after percent-decoding ("Testch%61r" is "Testchar"), and other
    // parameters are ignored; two of them, even equal ones, give the list. A final ".txt" is
    // dropped and "-detailed.txt" added, so "Testchar-11-detailed.txt" looks for
    // "Testchar-11-detailed-detailed.txt".
    const std::vector<Case> cases = {
        {"/custom-logs", "200 ",
         "<tr><td>Testchar</td><td><small><a href=\"custom-logs?which=Testchar-12\">12</a></small>, "
         "<a href=\"custom-logs?which=Testchar-11\">11</a></td></tr>"},
        {"/custom-logs?which=Testchar-11", "200 ", "<html><pre></pre></html>"},
        {"/custom-logs?which=Testch%61r-11", "200 ", "<html><pre></pre></html>"},
        {"/custom-logs?which=Testchar-11.txt&which=Testchar-12", "200 ", "<html><table>\n"},
        {"/custom-logs?which=Testchar-11&x=1", "200 ", "<html><pre></pre></html>"},
        {"/custom-logs?which=Testchar-11&which=Testchar-11", "200 ", "<html><table>\n"},
        {"/custom-logs?which=Testchar-13", "500 ",
         "cannot read logs/detailed/Testchar-13-detailed.txt: No such file or directory"},
        {"/custom-logs?which=Testchar-11-detailed.txt", "500 ",
         "cannot read logs/detailed/Testchar-11-detailed-detailed.txt: No such file or directory"},
        {"/custom-logs?which=Testchar-12", "500 ", "bzip2 decompression: the data "},
        {"/custom-logs?which=%2E%2E%2Fstate%2Fsessions-1", "500 ",
         "cannot read logs/detailed/../state/sessions-1-detailed.txt: No such file or directory"},
    };
    for (const Case& c : cases) {
        const ProxyAnswer answer = get(c.target);
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 " + c.status) << c.target;
        EXPECT_THAT(answer.body, HasSubstr(c.body)) << c.target;
        // The messages name files relative to the data directory; where that directory lies on the
        // machine must not appear in an answer.
        EXPECT_THAT(answer.body, Not(HasSubstr(proxy.data.path()))) << c.target;
    }
}

}  // namespace
}  // namespace quelvane
