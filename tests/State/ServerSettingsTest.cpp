/*
 * Checks how a settings value is built from the state in a StateCell and how such a value is
 * loaded back into one. Building names the character, ascension and day levels from the session.
 * Loading compares those names with the local session from the character downwards and stops at
 * the first that differs. The tests feed localState to the cell and text from storedText, passed
 * through parsed, to the loader. They then compare the returned names, the printed lines or the
 * whole cell with what is expected.
 */
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "State.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

// The maps stand in the order request, session, character, ascension, day. The session holds the
// names that the levels are matched by: character "Bob", ascension "12" and day "3", the last two
// joined as "12-3".
StateSets localState() {
    return StateSets{{{"r", "request only"}},
                     {{"character", "Bob"}, {"ascension number", "12"}, {"day", "3"}, {"pwd", "p"}},
                     {{"run automation scripts", "no"}, {"local", "1"}},
                     {{"ascension flag", "local"}},
                     {{"day flag", "local"}, {"fight.round", "2"}}};
}

// These differ from the maps in localState so that replacing and merging give different results: a
// merge would leave "local" in the character map and "fight.round" in the day map.
const StringMap storedCharacter = {{"stored", "c"}};
const StringMap storedAscension = {{"ascension flag", "stored"}};
const StringMap storedDay = {{"day flag", "stored"}};

// The printed settings value with these naming texts; an empty `turns` leaves "timestamp" out.
std::string storedText(const std::string& name, const std::string& ascension, const std::string& ascensionDay,
                       const std::string& turns) {
    // The stateset goes into the level as one JSON string holding its printed form, not as a
    // nested object, so its quotes are escaped again when the whole value is printed.
    auto level = [](const std::string& levelName, const std::string& keyName, const std::string& key,
                    const StringMap& state) {
        return JsonMember{levelName, JsonObject{{keyName, key}, {"state", printValue(state)}}};
    };
    JsonObject value = {level("character", "name", name, storedCharacter),
                        level("ascension", "ascension", ascension, storedAscension),
                        level("day", "ascension-day", ascensionDay, storedDay)};
    if (!turns.empty()) value.push_back({"timestamp", JsonObject{{"turnsplayed", turns}}});
    return printJson(value);
}

JsonValue parsed(const std::string& text) {
    JsonParse parse = parseJson(text);
    // A failed parse leaves the value empty, so it has to be tested before it is dereferenced
    // below.
    if (!parse.value) throw std::runtime_error("test JSON does not parse: " + parse.error + ": " + text);
    return *parse.value;
}

TEST(BuildServerSettings, NamesTheStatesetsByTheSessionAndDatesThemByTheTurnsPlayed) {
    StateSets state = localState();
    state.session.edit()["ascension number"] = "012";  // read as a number, printed again in decimal
    StateCell cell(state);
    // The day level is named by ascension and day together, "12-3", and the "012" set above comes
    // out as "12" in both places. Request and session have no level of their own. Keys inside a
    // stateset print in sorted order, whatever order they were listed in.
    EXPECT_EQ(
        printJson(buildServerSettings(cell, 500)),
        R"({"character":{"name":"Bob","state":"fromList [(\"local\",\"1\"),(\"run automation scripts\",\"no\")]"},)"
        R"("ascension":{"ascension":"12","state":"fromList [(\"ascension flag\",\"local\")]"},)"
        R"("day":{"ascension-day":"12-3","state":"fromList [(\"day flag\",\"local\"),(\"fight.round\",\"2\")]"},)"
        R"("timestamp":{"turnsplayed":"500"}})");
    // Building only reads: the session still holds "012" afterwards.
    EXPECT_EQ(cell.get(), state);
}

TEST(BuildServerSettings, NeedsAStateWithItsSessionNames) {
    // Each change spoils one session entry and leaves the others good. "3a" starts with a digit,
    // so the test fails if only the leading part of the text is read as a number.
    const std::vector<std::pair<std::string, std::function<void(StateSets&)>>> cases = {
        {"no character", [](StateSets& s) { s.session.edit().erase("character"); }},
        {"no ascension number", [](StateSets& s) { s.session.edit().erase("ascension number"); }},
        {"a day that is no number", [](StateSets& s) { s.session.edit()["day"] = "3a"; }},
    };
    for (const auto& [what, change] : cases) {
        StateSets state = localState();
        change(state);
        StateCell cell(state);
        EXPECT_THROW(buildServerSettings(cell, 1), std::runtime_error) << what;
    }
    StateCell empty;
    EXPECT_THROW(buildServerSettings(empty, 1), std::runtime_error);
}

TEST(LoadServerSettings, TakesOverEachLevelOnlyWhenTheLevelsAboveMatch) {
    // The lists grow with each level taken over and have 1, 2, 3 and 4 entries; the checks on the
    // size of the result further down depend on that.
    const std::vector<std::string> nothing = {"Nothing"};
    const std::vector<std::string> character = {"account", "skills"};
    const std::vector<std::string> ascension = {"account", "skills", "ascension flags"};
    const std::vector<std::string> all = {"account", "skills", "ascension flags", "day flags"};
    // A level's line is printed before its name is compared, so "another day" prints all three
    // lines although the day is not taken over.
    const std::string lines = "loading character state\nloading ascension state\nloading day state\n";
    struct Case {
        std::string what;
        std::string stored;
        int64_t turnsplayed;
        std::vector<std::string> result;
        std::string printed;
    };
    // Stored turns must be at least the local ones: 500 and 501 pass against 500, 499 does not.
    // The ascension is compared as a number, so "012" matches 12, while the day is compared as
    // text, so "12-03" does not match "12-3".
    const std::vector<Case> cases = {
        {"equal turns", storedText("Bob", "12", "12-3", "500"), 500, all, lines},
        {"more turns stored", storedText("Bob", "12", "12-3", "501"), 500, all, lines},
        {"one turn older", storedText("Bob", "12", "12-3", "499"), 500, nothing, "server settings are old\n"},
        {"no timestamp", storedText("Bob", "12", "12-3", ""), 500, nothing,
         "no turnsplayed timestamp for server settings\n"},
        {"another character", storedText("Alice", "12", "12-3", "500"), 500, nothing, "loading character state\n"},
        {"letter case of the name counts", storedText("bob", "12", "12-3", "500"), 500, nothing,
         "loading character state\n"},
        {"another ascension", storedText("Bob", "11", "11-3", "500"), 500, character,
         "loading character state\nloading ascension state\n"},
        {"an ascension that is no number", storedText("Bob", "twelve", "12-3", "500"), 500, character,
         "loading character state\nloading ascension state\n"},
        {"the ascension with a leading zero", storedText("Bob", "012", "12-3", "500"), 500, all, lines},
        {"another day", storedText("Bob", "12", "12-4", "500"), 500, ascension, lines},
        {"the day with a leading zero", storedText("Bob", "12", "12-03", "500"), 500, ascension, lines},
    };
    for (const Case& c : cases) {
        StateCell cell(localState());
        testing::internal::CaptureStdout();
        // The capture has to end before the next round, since GoogleTest allows one stdout capture
        // at a time.
        const std::vector<std::string> result = loadServerSettings(cell, parsed(c.stored), c.turnsplayed);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.what;
        EXPECT_EQ(result, c.result) << c.what;

        // A level taken over replaces the local stateset whole; the rest stays.
        StateSets expected = localState();
        if (result.size() >= 2) expected.character = storedCharacter;
        if (result.size() >= 3) expected.ascension = storedAscension;
        if (result.size() >= 4) expected.day = storedDay;
        EXPECT_EQ(cell.get(), expected) << c.what;
    }
}

TEST(LoadServerSettings, WrongShapesAndMissingPartsFailWithTheCellUnchanged) {
    const std::string good = storedText("Bob", "12", "12-3", "500");
    // The first entries have a wrong shape at some depth; even a bare number 500 is refused where
    // the text "500" is wanted. The missing ascension level matters only because the character
    // "Bob" matches and loading goes on to it. In the last entry the character and ascension are
    // good and only the day's state is unreadable, so the cell stays unchanged only if no level is
    // stored before all of them are read.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"an array", "[]"},
        {"a text", R"("settings")"},
        {"a level that is no object", R"({"character":"Bob","timestamp":{"turnsplayed":"500"}})"},
        {"a number inside a level", R"({"timestamp":{"turnsplayed":500}})"},
        {"an object inside a level", R"({"timestamp":{"turnsplayed":{}}})"},
        {"a timestamp without turns played", R"({"timestamp":{}})"},
        {"turns played that are no number", R"({"timestamp":{"turnsplayed":"many"}})"},
        {"no character level", R"({"timestamp":{"turnsplayed":"500"}})"},
        {"no ascension level when it is needed", R"({"character":{"name":"Bob","state":"fromList []"},)"
                                                 R"("timestamp":{"turnsplayed":"500"}})"},
        {"a stateset that does not read", R"({"character":{"name":"Bob","state":"[1]"},)"
                                          R"("timestamp":{"turnsplayed":"500"}})"},
        {"a later stateset that does not read", good.substr(0, good.find("\"day\":")) +
                                                    R"("day":{"ascension-day":"12-3","state":"x"},)" +
                                                    R"("timestamp":{"turnsplayed":"500"}})"},
    };
    for (const auto& [what, text] : cases) {
        StateCell cell(localState());
        testing::internal::CaptureStdout();
        EXPECT_THROW(loadServerSettings(cell, parsed(text), 500), std::runtime_error) << what;
        // The text is dropped, but the call is needed to end the capture.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(cell.get(), localState()) << what;
    }

    // Here the stored value is good and the local side is at fault: first a session without its
    // day, then a cell without a state.
    StateSets noDay = localState();
    noDay.session.edit().erase("day");
    StateCell cell(noDay);
    EXPECT_THROW(loadServerSettings(cell, parsed(good), 500), std::runtime_error);
    StateCell empty;
    EXPECT_THROW(loadServerSettings(empty, parsed(good), 500), std::runtime_error);
}

TEST(LoadServerSettings, WhatWasBuiltComesBackWhole) {
    StateCell cell(localState());
    // Printing and parsing again sends the value through its text form, so both layers of escaping
    // have to survive. The names and the 77 turns come from the same cell and call, so every level
    // matches and all four names are returned.
    const JsonValue built = parsed(printJson(buildServerSettings(cell, 77)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(loadServerSettings(cell, built, 77),
              (std::vector<std::string>{"account", "skills", "ascension flags", "day flags"}));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cell.get(), localState());
}

}  // namespace
}  // namespace quelvane
