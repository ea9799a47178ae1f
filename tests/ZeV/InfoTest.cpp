#include "ZeV/Info.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ScriptedRef.h"
#include "support/StandinRef.h"
#include "support/StandinServer.h"

namespace quelvane {
namespace {

std::string row(const std::string& label, const std::string& value) {
    return "<tr><td align=right>" + label + "</td><td><b>" + value + "</b></td></tr>\n";
}

// The label of this row is itself a link, so a reader of the sheet has to find the count behind
// the anchor's closing tag.
std::string ascensionsRow(const std::string& count) {
    return R"(<tr><td align=right><a href="ascensionhistory.php?who=1">Ascensions:</a></td><td><b>)" + count +
           "</b></td></tr>\n";
}

// The Level row is present in each sheet, so a sheet with no further rows still holds a table with
// one row.
std::string sheet(const std::string& rows) {
    return "<html><body><center><b>Testchar</b></center>\n<table>\n" + row("Level:", "13") + rows +
           "</table></body></html>";
}

// Marks a getter that threw. It must differ from the text of a real field value, or a failure and
// a value would compare equal.
const std::string failure = "(fails)";

TEST(CharacterSheet, FieldsFromEitherFormOfTheDaysRows) {
    struct Case {
        std::string name;
        std::string rows;
        std::vector<std::string> fields;  // ascensionNumber, dayTotal, dayThisRun, moonSign, path
    };
    // The ascension number is the count shown plus one: "1,234" loses its comma and gives 1235,
    // and a sheet without the row gives 1. A lone "Days Played:" row serves both day fields, while
    // an incomplete or mixed set of day rows fails both. A doubled row makes the numbers fail, but
    // a doubled sign just reads as absent.
    const std::vector<Case> cases = {
        {"separate rows",
         ascensionsRow("1,234") + row("Days Played (total):", "1,002") + row("Days Played (this run):", "5") +
             row("Sign:", "Mongoose") + row("Path:", "Bees Hate You"),
         {"1235", "1002", "5", "Mongoose", "Bees Hate You"}},
        {"single row, no ascensions",
         row("Days Played:", "17") + row("Sign:", "Wombat"),
         {"1", "17", "17", "Wombat", "(absent)"}},
        {"this-run row alone",
         ascensionsRow("3") + row("Days Played (this run):", "5"),
         {"4", failure, failure, "(absent)", "(absent)"}},
        {"single row beside the separate ones",
         row("Days Played (total):", "9") + row("Days Played (this run):", "5") + row("Days Played:", "9"),
         {"1", failure, failure, "(absent)", "(absent)"}},
        {"two of each row",
         ascensionsRow("3") + ascensionsRow("4") + row("Days Played:", "1") + row("Days Played:", "2") +
             row("Sign:", "Wombat") + row("Sign:", "Vole"),
         {failure, failure, failure, "(absent)", "(absent)"}},
    };
    // Each field as text, so that one table holds fields of every type.
    const std::vector<std::function<std::string(const CharsheetInfo&)>> fields = {
        [](const CharsheetInfo& p) { return std::to_string(p.ascensionNumber()); },
        [](const CharsheetInfo& p) { return std::to_string(p.dayTotal()); },
        [](const CharsheetInfo& p) { return std::to_string(p.dayThisRun()); },
        [](const CharsheetInfo& p) { return p.moonSign().value_or("(absent)"); },
        [](const CharsheetInfo& p) { return p.path().value_or("(absent)"); },
    };
    for (const Case& c : cases) {
        // Built outside the try block, because parsing is lazy: a sheet with bad rows must still
        // construct, and only the getters may throw.
        const CharsheetInfo page(sheet(c.rows));
        // Each getter runs in its own try, so a failing field does not keep the later ones from
        // being checked. The index ties a getter to its expected text, so both lists must keep the
        // same order.
        for (size_t i = 0; i < fields.size(); ++i) {
            std::string got;
            try {
                got = fields[i](page);
            } catch (const std::runtime_error&) {
                got = failure;
            }
            EXPECT_EQ(got, c.fields[i]) << c.name << ", field " << i;
        }
    }
}

// The default script holds the variables with commas in the numbers. A test passes its own script
// to leave some of them out.
std::string pane(const std::string& nameLink, const std::string& script =
                                                  "var turnsplayed = 12,345;\nvar turnsthisrun = 678;\n"
                                                  "var rollover = 1,300,000,000;\nvar pwdhash = \"0a1b2c\";\n") {
    // The picture link ahead of the name also points to charsheet.php but holds no text, so a name
    // lookup has to pass over it.
    return "<html><head><script language=Javascript>\n<!--\n" + script +
           "//-->\n</script></head>\n<body><center>\n"
           R"(<a class=nounder target=mainpane href="charsheet.php"><img src="/images/classav1.gif"></a><br>)"
           "\n" +
           nameLink + "<br>Level 13<br>\n</center></body></html>";
}

const std::string plainLink = R"(<a class=nounder target=mainpane href="charsheet.php">Testchar</a>)";
const std::string boldLink = R"(<a class=nounder target=mainpane href="charsheet.php"><b>Testchar</b></a>)";
// Compared as text with the exception message, so it has to equal the pattern used by the lookup
// character for character.
const std::string boldPattern = R"(<a [^>]*href="charsheet.php"><b>([^<]+)</b></a>)";

TEST(CharacterPane, NameFromAPlainOrABoldLink) {
    EXPECT_EQ(CharpaneInfo(pane(plainLink)).charName(), "Testchar");
    EXPECT_EQ(CharpaneInfo(pane(boldLink)).charName(), "Testchar");
    // A single plain link wins over a bold one, even though both would give a name.
    EXPECT_EQ(CharpaneInfo(pane("<a href=\"charsheet.php\">Other</a>" + boldLink)).charName(), "Other");
    // two plain links: the bold form is the only one left, and it is not there
    const CharpaneInfo twoPlain(pane(plainLink + plainLink));
    try {
        twoPlain.charName();
        ADD_FAILURE() << "no exception";
    } catch (const UserError& e) {
        EXPECT_EQ(e.message(), "getMatchStr error: " + boldPattern);
    }
    // the other fields do not need the name
    EXPECT_EQ(twoPlain.turnsplayed(), 12345);
}

TEST(CharacterPane, TurnCountersAndRollover) {
    const CharpaneInfo page(pane(plainLink));
    EXPECT_EQ(page.turnsplayed(), 12345);
    EXPECT_EQ(page.turnsthisrun(), 678);
    EXPECT_EQ(page.rollover(), 1300000000);

    // The page constructs without the missing variables. Only asking for an absent one throws, and
    // the name and the other counter stay readable.
    const CharpaneInfo without(pane(plainLink, "var turnsplayed = 7;\n"));
    EXPECT_EQ(without.turnsplayed(), 7);
    EXPECT_THROW(without.turnsthisrun(), UserError);
    EXPECT_EQ(without.charName(), "Testchar");
}

// Counts from 0 to 2^31 - 1, with or without thousands separators; any other fails its field. The
// rollover, a Unix time, is bound by nothing but its 64 bits.
TEST(CharacterPages, CountsAreTheGamesCounts) {
    struct Case {
        std::string digits;  // of every count of both pages
        std::string count;
    };
    for (const Case& c : std::vector<Case>{
             {"0", "0"},
             {"2,147,483,647", "2147483647"},
             {"2147483647", "2147483647"},
             {"000,000,012", "12"},
             {"2,147,483,648", failure},
             {"9,223,372,036,854,775,807", failure},
             {"18446744073709551616", failure},
             {",", failure},
         }) {
        auto outcome = [](const std::function<int64_t()>& read, int64_t plus = 0) {
            try {
                return std::to_string(read() - plus);
            } catch (const std::runtime_error&) {
                return failure;
            }
        };
        const CharsheetInfo separate(sheet(ascensionsRow(c.digits) + row("Days Played (total):", c.digits) +
                                           row("Days Played (this run):", c.digits)));
        const CharsheetInfo single(sheet(row("Days Played:", c.digits)));
        EXPECT_EQ(outcome([&] { return separate.ascensionNumber(); }, 1), c.count) << c.digits;
        EXPECT_EQ(outcome([&] { return separate.dayTotal(); }), c.count) << c.digits;
        EXPECT_EQ(outcome([&] { return separate.dayThisRun(); }), c.count) << c.digits;
        EXPECT_EQ(outcome([&] { return single.dayThisRun(); }), c.count) << c.digits;
        const CharpaneInfo page(pane(plainLink, "var turnsplayed = " + c.digits + ";\nvar turnsthisrun = " + c.digits +
                                                    ";\nvar rollover = 9,223,372,036,854,775,807;\n"));
        EXPECT_EQ(outcome([&] { return page.turnsplayed(); }), c.count) << c.digits;
        EXPECT_EQ(outcome([&] { return page.turnsthisrun(); }), c.count) << c.digits;
        EXPECT_EQ(page.rollover(), 9223372036854775807) << c.digits;
    }
}

TEST(CharacterPages, FetchedAsRawPages) {
    auto game = std::make_shared<ScriptedGame>();
    game->answers["/charsheet.php"] = {sheet(row("Days Played:", "2")), "http://game.test/charsheet.php"};
    // The body is a valid pane, but the fetch ended on login.php. The final address alone must
    // make the call throw.
    game->answers["/charpane.php"] = {pane(boldLink), "http://game.test/login.php"};
    RefType ref = scriptedRef(game);
    EXPECT_EQ(getCharsheetInfo(ref).dayThisRun(), 2);
    EXPECT_THROW(getCharpaneInfo(ref), NotLoggedInException);
    EXPECT_EQ(game->calls, (std::vector<std::string>{"pageFetch GET /charsheet.php", "pageFetch GET /charpane.php"}));
}

// Replaces the whole state, so a pwd from an earlier load is gone after the next one. The cell is
// reached through a const ref, and the change is seen by later calls with that ref.
void loadState(const RefType& ref, StringMap session) {
    StateSets state;
    state.session = std::move(session);
    ref.stateCell->set(state);
}

TEST(Pwd, FromTheCharacterPaneUnlessTheStateIsLoaded) {
    auto game = std::make_shared<ScriptedGame>();
    game->answers["/charpane.php"] = {pane(plainLink), "http://game.test/charpane.php"};
    RefType ref = scriptedRef(game);

    testing::internal::CaptureStdout();
    EXPECT_EQ(getPwd(ref), "0a1b2c");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Getting pwd from charpane...\n");
    EXPECT_EQ(game->calls, std::vector<std::string>{"pageFetch GET /charpane.php"});

    // Cleared so that the last check covers only the calls made with a loaded state. A loaded
    // state without a pwd throws and does not fall back to the pane.
    game->calls.clear();
    loadState(ref, {{"pwd", "ffee99"}});
    EXPECT_EQ(getPwd(ref), "ffee99");
    loadState(ref, {{"other", "1"}});
    EXPECT_THROW(getPwd(ref), std::runtime_error);
    EXPECT_TRUE(game->calls.empty());
}

TEST(Pwd, APaneWithoutTheVariableNamesThePattern) {
    auto game = std::make_shared<ScriptedGame>();
    game->answers["/charpane.php"] = {pane(plainLink, "var turnsplayed = 7;\n"), "http://game.test/charpane.php"};
    testing::internal::CaptureStdout();
    try {
        getPwdFromCharpane(scriptedRef(game));
        ADD_FAILURE() << "no exception";
    } catch (const UserError& e) {
        // The literal needs its own delimiter because the pattern contains a closing parenthesis
        // followed by a quote, which would end a plain raw string.
        EXPECT_EQ(e.message(), R"~(getMatchStr error: var pwdhash = "([0-9a-f]+)";)~");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Getting pwd from charpane...\n");
}

TEST(PlayerId, FromTheWhoisAnswer) {
    struct Case {
        std::string name;
        std::string query;
        std::string answer;
        std::optional<int64_t> id;
    };
    const std::string link = R"(<a target=mainpane href="showplayer.php?who=1234567"><b>Some Body</b></a> (#1234567))";
    // Spaces in a name become "+", so a real plus has to go out as %2B, and "&" and "=" are
    // escaped to stay inside graf. An answer with two player links gives no id, the same as an
    // unknown player.
    for (const Case& c : std::vector<Case>{
             {"Some Body", "pwd=0a1b2c&graf=/whois+Some+Body", link + ", is online.", 1234567},
             {"A&B=C+D", "pwd=0a1b2c&graf=/whois+A%26B%3DC%2BD", link, 1234567},
             {"Nobody", "pwd=0a1b2c&graf=/whois+Nobody", "<font color=green>Unknown player Nobody.</font>",
              std::nullopt},
             {"Twice", "pwd=0a1b2c&graf=/whois+Twice", link + link, std::nullopt},
         }) {
        auto game = std::make_shared<ScriptedGame>();
        const std::string path = "/submitnewchat.php?" + c.query;
        game->answers[path] = {c.answer, "http://game.test" + path};
        RefType ref = scriptedRef(game);
        // With the pwd in the state no pane is fetched, which is why exactly one call is expected
        // below.
        loadState(ref, {{"pwd", "0a1b2c"}});
        EXPECT_EQ(getPlayerId(c.name, ref), c.id) << c.name;
        EXPECT_EQ(game->calls, std::vector<std::string>{"pageFetch GET " + path});
    }
}

TEST(CharacterPagesOnTheWire, BothFormsOfTheSheetAndThePane) {
    StandinServer server;
    server.setSession({{"id", "abc123"}, {"path", "Bees Hate You"}, {"ascensions", 1234}});
    RefType testchar = standinRef(server, "PHPSESSID=abc123");
    RefType otherchar = standinRef(server, "PHPSESSID=def456");

    // The two sessions get different sheet forms: abc123 has separate day rows with 1002 and 5,
    // def456 a single row whose 17 fills both fields.
    const CharsheetInfo separateRows = getCharsheetInfo(testchar);
    EXPECT_EQ(separateRows.ascensionNumber(), 1235);
    EXPECT_EQ(separateRows.dayTotal(), 1002);
    EXPECT_EQ(separateRows.dayThisRun(), 5);
    EXPECT_EQ(separateRows.moonSign(), "Wallaby");
    EXPECT_EQ(separateRows.path(), "Bees Hate You");
    const CharsheetInfo singleRow = getCharsheetInfo(otherchar);
    EXPECT_EQ(singleRow.ascensionNumber(), 1);
    EXPECT_EQ(singleRow.dayTotal(), 17);
    EXPECT_EQ(singleRow.dayThisRun(), 17);
    EXPECT_EQ(singleRow.path(), std::nullopt);

    const CharpaneInfo bold = getCharpaneInfo(testchar);
    EXPECT_EQ(bold.charName(), "Testchar");
    EXPECT_EQ(bold.turnsplayed(), 12345);
    EXPECT_EQ(bold.turnsthisrun(), 345);
    EXPECT_EQ(bold.rollover(), 1700000000);
    EXPECT_EQ(getCharpaneInfo(otherchar).charName(), "Otherchar");
}

TEST(CharacterPagesOnTheWire, PwdAndPlayerIds) {
    StandinServer server;
    RefType ref = standinRef(server, "PHPSESSID=abc123");
    testing::internal::CaptureStdout();
    EXPECT_EQ(getPwd(ref), md5Hex("abc123"));
    EXPECT_EQ(getPlayerId("Otherchar", ref), 7654321);
    EXPECT_EQ(getPlayerId("No Such Player", ref), std::nullopt);
    const std::string line = "Getting pwd from charpane...\n";
    // One line for getPwd and one for each getPlayerId call: the pwd found on the pane is not kept
    // in the state, so it is fetched again.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line + line + line);
    const auto entries = server.journal();
    // One pane request for getPwd, then a pane and a chat request for each of the two lookups, 1 +
    // 2 + 2. Index 2 is therefore the first chat request.
    ASSERT_EQ(entries.size(), 5U);
    EXPECT_EQ(entries[2]["target"], "/submitnewchat.php?pwd=" + md5Hex("abc123") + "&graf=/whois+Otherchar");

    // a wrong pwd from the state is the game's business, not a failure here
    loadState(ref, {{"pwd", "0000"}});
    EXPECT_EQ(getPlayerId("Otherchar", ref), std::nullopt);
    testing::internal::CaptureStdout();
    EXPECT_THROW(getPwdFromCharpane(standinRef(server, "PHPSESSID=zzz999")), NotLoggedInException);
    // The line appears although the fetch throws, so it is printed before the pane is requested.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
}

}  // namespace
}  // namespace quelvane
