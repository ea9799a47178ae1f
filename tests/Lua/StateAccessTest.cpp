/*
 * Checks which parts of the state scripts may read and change, both by calling luaGetState and
 * luaSetState directly and by running whole scripts. The state lives in ref.stateCell, which stays
 * empty until a test fills it, and the refusal tests depend on that. loadedState() serves as the
 * starting value and as the base of the expected one: a test applies the same change to a fresh
 * copy and compares the whole state, so a stray change elsewhere shows as well. Chat state is
 * checked through its file, and player lookups through a scripted game.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Lua/ScriptHostFixture.h"
#include "State.h"
#include "support/ScriptedRef.h"

namespace quelvane {
namespace {

using namespace std::string_literals;

class StateAccessTest : public ScriptHostTest {
protected:
    // Each stateset holds "k" with a value of its own, so an access that lands in the wrong set
    // cannot pass. The session also needs its character, ascension number and day, because a
    // session change is refused when one of them is missing or malformed.
    static StateSets loadedState() {
        StateSets state;
        state.request = {{"k", "request value"}};
        state.session = {{"k", "session value"}, {"character", "Tester"}, {"ascension number", "13"}, {"day", "5"}};
        state.character = {{"k", "character value"}};
        state.ascension = {{"k", "ascension value"}};
        state.day = {{"k", "day value"}, {"fight.k", "fight value"}, {"fight.round", "3"}};
        return state;
    }

    // Replaces the whole state, which also undoes what an earlier loop pass wrote.
    void loadState() { ref.stateCell->set(loadedState()); }

    // The message of the exception the action raises, or "no error".
    template <class Action>
    static std::string errorOf(Action action) {
        try {
            action();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }
};

// The stateset names a script may give, and where get_state and set_state lead with them.
struct StatesetAccess {
    std::string name;
    bool readable;
    bool writable;
    // The member of StateSets that holds the entry. It is null for names that can be neither read
    // nor written, so it may be used only when one of the two flags is set.
    Stateset StateSets::*target;
    // The key under which "k" is found in that member; it differs for "fight", whose values lie in
    // the day set with a "fight." prefix.
    std::string targetKey;
};

// "character" can be read but not written. "request" is refused although StateSets has such a
// member, and names must match exactly: "Day" and "fight." are unknown.
const std::vector<StatesetAccess> statesetAccess = {
    {"session", true, true, &StateSets::session, "k"},
    {"day", true, true, &StateSets::day, "k"},
    {"ascension", true, true, &StateSets::ascension, "k"},
    {"character", true, false, &StateSets::character, "k"},
    {"fight", true, true, &StateSets::day, "fight.k"},
    {"request", false, false, nullptr, ""},
    {"Day", false, false, nullptr, ""},
    {"fight.", false, false, nullptr, ""},
    {"", false, false, nullptr, ""},
};

// The check for a loaded state comes before the check of the name, so even unknown statesets give
// the "before state is available" message.
TEST_F(StateAccessTest, BeforeTheStateIsLoadedEveryStatesetIsRefused) {
    for (const StatesetAccess& row : statesetAccess) {
        // The quotes inside the key appear unescaped in the message.
        EXPECT_EQ(errorOf([&] { luaGetState(ref, row.name, "a \"key\""); }),
                  "user error (Error: Trying to get state \"a \"key\"\" before state is available.)")
            << row.name;
        EXPECT_EQ(errorOf([&] { luaSetState(ref, row.name, "k", "v"); }),
                  "user error (Error: Trying to set state \"k\" before state is available.)")
            << row.name;
    }
    // A refused write must not create a state in the empty cell.
    EXPECT_EQ(ref.stateCell->get(), std::nullopt);
}

TEST_F(StateAccessTest, LoadedStateIsReadAndWrittenAsTheTableAllows) {
    for (const StatesetAccess& row : statesetAccess) {
        // Every row starts from the same state, so writes of earlier rows do not add up.
        loadState();
        if (row.readable) {
            EXPECT_EQ(luaGetState(ref, row.name, "k"), (loadedState().*row.target).at(row.targetKey)) << row.name;
            // A missing key reads as an empty text and is no error.
            EXPECT_EQ(luaGetState(ref, row.name, "absent"), "") << row.name;
        } else {
            EXPECT_EQ(errorOf([&] { luaGetState(ref, row.name, "k"); }),
                      "user error (cannot read stateset " + printValue(row.name) + ")");
        }

        if (row.writable) {
            // The NUL and what follows it must be stored with the value.
            luaSetState(ref, row.name, "k", "new\0value"s);
            StateSets expected = loadedState();
            (expected.*row.target).edit()[row.targetKey] = "new\0value"s;
            EXPECT_EQ(ref.stateCell->get(), expected) << row.name;

            // Writing an empty value removes the entry instead of storing an empty text.
            luaSetState(ref, row.name, "k", "");
            (expected.*row.target).edit().erase(row.targetKey);
            EXPECT_EQ(ref.stateCell->get(), expected) << row.name;
            // Removing an entry that is already gone changes nothing and raises nothing.
            luaSetState(ref, row.name, "k", "");
            EXPECT_EQ(ref.stateCell->get(), expected) << row.name;
        } else {
            EXPECT_EQ(errorOf([&] { luaSetState(ref, row.name, "k", "v"); }),
                      "user error (cannot write to stateset " + printValue(row.name) + ")");
            EXPECT_EQ(ref.stateCell->get(), loadedState()) << row.name;
        }
    }
}

TEST_F(StateAccessTest, ScriptsKeepFightValuesInTheDayUntilReset) {
    loadState();
    // 'monster' is stored once, as "fight.monster" in the day set, so reading it both ways gives
    // "xx". After the reset both reads are empty, while the day's own "k" remains. The numeric key
    // 42 is accepted as a text and is simply absent.
    const std::string code =
        "set_state('fight', 'monster', 'x')\n"
        "local before = get_state('fight', 'monster') .. get_state('day', 'fight.monster')\n"
        "reset_fight_state()\n"
        "return before .. '|' .. get_state('fight', 'monster') .. get_state('day', 'fight.monster') .. '|' ..\n"
        "  get_state('day', 'k') .. '|' .. can_read_state() .. '|' .. get_state('day', 42)\n";
    EXPECT_EQ(runText(code, "process"), "xx||day value|yes|");

    // The reset also removes the fight entries that were there before the script ran, along with
    // the one it added.
    StateSets expected = loadedState();
    expected.day.edit().erase("fight.k");
    expected.day.edit().erase("fight.round");
    EXPECT_EQ(ref.stateCell->get(), expected);
}

TEST_F(StateAccessTest, ScriptsSeeRefusalsAsLuaErrors) {
    // The helper turns a raised error into "false: " and its message, so several refusals fit into
    // one result. can_read_state raises nothing and answers "no".
    const std::string code =
        "local function message(f, ...) local ok, e = pcall(f, ...) return tostring(ok) .. ': ' .. e end\n"
        "return table.concat({message(get_state, 'day', 'k'), message(reset_fight_state), can_read_state()}, '\\n')\n";
    EXPECT_EQ(runText(code, "process"),
              "false: user error (Error: Trying to get state \"k\" before state is available.)\n"
              "false: resetFightState: no state is loaded\n"
              "no");

    loadState();
    const std::string loaded =
        "local function message(f, ...) local ok, e = pcall(f, ...) return tostring(ok) .. ': ' .. e end\n"
        "return table.concat({message(set_state, 'character', 'k', 'v'), message(get_state, 'request', 'k'),\n"
        "  message(get_state, 'day', {}), message(set_state, 'day', 'k')}, '\\n')\n";
    // Lua finds no name for a function called through pcall, hence the '?' in the argument errors.
    // A table and a missing argument are told apart in the message.
    EXPECT_EQ(runText(loaded, "automate"),
              "false: user error (cannot write to stateset \"character\")\n"
              "false: user error (cannot read stateset \"request\")\n"
              "false: bad argument #2 to '?' (string expected, got table)\n"
              "false: bad argument #3 to '?' (string expected, got no value)");
    // None of the four refused calls may have changed anything.
    EXPECT_EQ(ref.stateCell->get(), loadedState());
}

// The session stateset names the character's state files and tables: a change that the load
// would refuse fails, names the key and why, and leaves the state as it was.
TEST_F(StateAccessTest, ASessionChangeTheLoadWouldRefuseFails) {
    struct Case {
        std::string key;
        std::string value;
        std::string error;  // empty when the change is taken
    };
    // Builds the expected message for a value that is no number or lies outside the range.
    auto number = [](const std::string& name, const std::string& value, const std::string& largest) {
        return "the session stateset's \"" + name + "\" (\"" + value + "\") is no whole number from 0 to " + largest;
    };
    // The limits differ by one: 2147483648 is accepted as an ascension number but refused as a
    // day. The value of twenty nines does not fit in 64 bits either and must be refused, not
    // wrapped. An empty value means removal, which fails for the three required keys and works for
    // "k". "pwd" is free text.
    const std::vector<Case> cases = {
        {"character", "bad/name", "the session stateset's \"character\" (\"bad/name\") is no file name component"},
        {"ascension number", "x", number("ascension number", "x", "2147483648")},
        {"ascension number", "-5", number("ascension number", "-5", "2147483648")},
        {"day", "99999999999999999999", number("day", "99999999999999999999", "2147483647")},
        {"day", "2147483648", number("day", "2147483648", "2147483647")},
        {"character", "", "the session stateset has no \"character\""},
        {"ascension number", "", "the session stateset has no \"ascension number\""},
        {"day", "", "the session stateset has no \"day\""},
        {"character", "Other", ""},
        {"ascension number", "2147483648", ""},
        {"day", "0", ""},
        {"k", "", ""},
        {"pwd", "0a1b", ""},
    };
    for (const Case& c : cases) {
        loadState();
        // Key and value are placed between single quotes in the script, so a new case must not
        // contain a quote or a backslash.
        const std::string code =
            "local ok, e = pcall(set_state, 'session', '" + c.key + "', '" + c.value + "')\nreturn ok and 'taken' or e";
        EXPECT_EQ(runText(code, "automate"), c.error.empty() ? "taken" : c.error) << c.key << " " << c.value;
        StateSets expected = loadedState();
        // The expected state changes only when no error is expected: an empty value erases the key
        // and another value is stored.
        if (c.error.empty() && c.value.empty()) expected.session.edit().erase(c.key);
        if (c.error.empty() && !c.value.empty()) expected.session.edit()[c.key] = c.value;
        EXPECT_EQ(ref.stateCell->get(), expected) << c.key << " " << c.value;
    }
}

TEST_F(StateAccessTest, ChatStateLivesInItsFileAcrossRuns) {
    const std::string stateFile = "data/state/chat-Tester.state";
    // Reading without a file gives an empty text and a notice on standard output, and must not
    // create the file.
    std::string printed = stdoutOf([&] { EXPECT_EQ(runText("return get_chat_state('k')", "whenever"), ""); });
    EXPECT_EQ(printed, "State file chat-Tester.state does not already exist.\n");
    EXPECT_FALSE(std::filesystem::exists(stateFile));

    // Unlike set_state, set_chat_state keeps a key whose value is empty.
    stdoutOf([&] { EXPECT_EQ(runText("set_chat_state('k', '') return 'set'", "whenever"), "set"); });
    EXPECT_EQ(readStateFile("chat-Tester.state"), (StringMap{{"k", ""}}));

    // The number 2 is stored as the text "2". The next run, with its fresh Lua state, can only get
    // both values from the file.
    EXPECT_EQ(runText("set_chat_state('k', 'one') set_chat_state('other', 2) return 'set'", "whenever"), "set");
    EXPECT_EQ(runText("return get_chat_state('k') .. get_chat_state('other') .. get_character_name()", "whenever"),
              "one2Tester");
    EXPECT_EQ(readStateFile("chat-Tester.state"), (StringMap{{"k", "one"}, {"other", "2"}}));
}

TEST_F(StateAccessTest, ChatStateNeedsACharacterNameThatIsAFileName) {
    // With select(2, ...) the script returns the error message that pcall caught.
    const std::string code =
        "return select(2, pcall(set_chat_state, 'k', 'v')) .. '|' .. select(2, pcall(get_character_name))";
    ref.connection.characterName.reset();
    EXPECT_EQ(runText(code, "whenever"),
              "getCharName: the connection has no character name|getCharName: the connection has no character name");

    // The name becomes part of the state file's name, so one with a path separator is refused
    // before a file is written.
    ref.connection.characterName = "../escape";
    const std::string refused = runText("return select(2, pcall(set_chat_state, 'k', 'v'))", "whenever");
    EXPECT_TRUE(refused.starts_with("refusing a file name component")) << refused;
    EXPECT_FALSE(std::filesystem::exists("data/escape.state"));
}

TEST_F(StateAccessTest, PlayerIdsComeFromTheGame) {
    auto game = std::make_shared<ScriptedGame>();
    // The request carries the session's "pwd", and the spaces of the name become plus signs.
    const std::string known = "/submitnewchat.php?pwd=0a1b&graf=/whois+Some+Body";
    const std::string unknown = "/submitnewchat.php?pwd=0a1b&graf=/whois+Nobody";
    const std::string loggedOut = "/submitnewchat.php?pwd=0a1b&graf=/whois+Later";
    game->answers[known] = {"<a target=mainpane href=\"showplayer.php?who=1234567\"><b>Some Body</b></a>",
                            "http://game.test" + known};
    game->answers[unknown] = {"<font color=green>Unknown player Nobody.</font>", "http://game.test" + unknown};
    // A reply that comes from login.php means the session has ended, whatever its body holds.
    game->answers[loggedOut] = {"", "http://game.test/login.php"};
    // Only the page fetch is taken from the scripted ref; the state cell and the log queue remain
    // the fixture's.
    ref.pageFetch = scriptedRef(game).pageFetch;
    StateSets state;
    state.session.edit()["pwd"] = "0a1b";
    ref.stateCell->set(state);

    // The id is read from the showplayer link. An unknown player gives -1, whereas a lost login
    // raises an error, so a script can tell the two apart.
    EXPECT_EQ(runText("return get_player_id('Some Body') .. ' ' .. get_player_id('Nobody') .. ' ' ..\n"
                      "  select(2, pcall(get_player_id, 'Later'))",
                      "whenever"),
              "1234567 -1 Not logged in");
    // Each lookup makes exactly one request, in the order of the script.
    EXPECT_EQ(game->calls, (std::vector<std::string>{"pageFetch GET " + known, "pageFetch GET " + unknown,
                                                     "pageFetch GET " + loggedOut}));
}

TEST_F(StateAccessTest, DebugPrintWritesALuaLogLine) {
    // The function returns one nil and not an empty list: tostring gives "nil" and select counts
    // 1, together "nil1".
    EXPECT_EQ(runText("return tostring(quelvane_debug_print('hello')) .. select('#', quelvane_debug_print(5))"),
              "nil1");
    const std::string log = luaLog();
    EXPECT_NE(log.find("ms] quelvane_debug_print: hello\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ms] quelvane_debug_print: 5\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace quelvane
