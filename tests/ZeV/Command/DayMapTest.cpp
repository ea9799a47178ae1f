/*
 * Runs one sequence of game days through both day lookups, the one kept in state files and the one
 * kept in a database table. Each step changes the numbers the scripted game shows, then checks the
 * result, the printed text and the count of sheet reads. What a step stores stays for the later
 * ones, so their order matters. The remaining tests start from damaged entries or a failed sheet
 * read.
 */
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "State.h"
#include "ZeV/Command.h"
#include "ZeV/Command/ScriptedCharacter.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

using AscensionDay = std::pair<std::string, std::string>;

// Game days in the order a player meets them; each lookup reads the character sheet only for a
// key it has not seen.
struct Step {
    std::string what;
    // Members left out keep the defaults: 12345 turns played, 345 of them this run, 12 finished
    // ascensions, day 5.
    CharacterNumbers numbers;
    // Ascension number and day; the number is one above the finished ascensions, so 12 gives "13".
    AscensionDay expected;
    bool readsSheet;
};

// A day of 9 on the sheet is a marker: a lookup that read the sheet again would return it instead
// of the stored 5. The new ascension keeps the rollover but moves the other part of the key, so
// the rollover alone cannot identify a day. The last step shows that later days leave the first
// entry intact.
const std::vector<Step>& steps() {
    static const std::vector<Step> all = {
        {"first lookup of a game day", {}, {"13", "5"}, true},
        {"same day, the sheet now shows another day", {.dayThisRun = 9}, {"13", "5"}, false},
        {"next game day", {.rollover = 1700086400, .dayThisRun = 6}, {"13", "6"}, true},
        {"new ascension, same rollover",
         {.turnsplayed = 13000, .turnsthisrun = 0, .rollover = 1700086400, .ascensions = 13, .dayThisRun = 1},
         {"14", "1"},
         true},
        {"back on the first key", {.dayThisRun = 9}, {"13", "5"}, false},
    };
    return all;
}

// Turns played minus turns this run stays the same throughout a run: 12345 - 345 gives 12000 by
// default, and 13000 - 0 gives 13000 after the ascension.
std::string fileName(const CharacterNumbers& n) {
    return "daymap-Testchar-" + std::to_string(n.turnsplayed - n.turnsthisrun) + "-" + std::to_string(n.rollover) +
           ".state";
}

// Runs the steps through one lookup; `missOutput` is what a lookup prints when it reads the sheet.
void walkGameDays(ScriptedCharacter& character,
                  const std::function<AscensionDay(ScriptedCharacter&, const RefType&)>& lookup,
                  const std::function<std::string(const Step&)>& missOutput) {
    for (const Step& step : steps()) {
        character.show(step.numbers);
        // Emptied for each step, so that the read count below covers this lookup alone.
        character.game->calls.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(lookup(character, character.ref()), step.expected) << step.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), step.readsSheet ? missOutput(step) : "") << step.what;
        EXPECT_EQ(character.sheetReads(), step.readsSheet ? 1U : 0U) << step.what;
    }
}

TEST(DayMapFile, ReadsTheSheetOncePerAscensionAndGameDay) {
    ScriptedCharacter character;
    walkGameDays(
        character, [](ScriptedCharacter&, const RefType& ref) { return dayMapFromFile(ref); },
        [](const Step& step) {
            // A miss prints two lines, one for the absent file and one for the values read from
            // the sheet.
            return "State file " + fileName(step.numbers) +
                   " does not already exist.\nretrieved asc=" + step.expected.first + " day=" + step.expected.second +
                   "\n";
        });
    // the file holds exactly the two keys
    EXPECT_EQ(readStateFile(fileName({})), (StringMap{{"ascension number", "13"}, {"day", "5"}}));
}

TEST(DayMapTable, ReadsTheSheetOncePerAscensionAndRollover) {
    ScriptedCharacter character;
    walkGameDays(
        character,
        [](ScriptedCharacter& shown, const RefType& ref) {
            // Opened anew for each lookup, so a hit has to come from the database file and not
            // from an open connection.
            Database db = shown.database();
            AscensionDay found = dayMapFromTable(db, ref);
            // only the status besides the sheet
            EXPECT_EQ(shown.reads("getStatus"), 1U);
            // Two calls on a miss and one on a hit; a fetch of the character pane, for instance,
            // would raise the total.
            EXPECT_EQ(shown.game->calls.size(), 1 + shown.sheetReads());
            return found;
        },
        [](const Step& step) { return "DB:retrieved day=" + step.expected.second + "\n"; });

    // one row per key, the numbers stored as integers
    Database db = character.database();
    // Rows come back as text, which hides the stored type, so typeof is queried beside the values.
    // Five steps with three misses leave three rows.
    EXPECT_EQ(dbQuery(db,
                      "SELECT typeof(ascensionnumber) || typeof(rollover) || typeof(ascensionday), ascensionnumber, "
                      "rollover, ascensionday FROM daymap ORDER BY ascensionnumber, rollover;"),
              (std::vector<DbRow>{{"integerintegerinteger", "13", "1700000000", "5"},
                                  {"integerintegerinteger", "13", "1700086400", "6"},
                                  {"integerintegerinteger", "14", "1700086400", "1"}}));
}

// The missing day makes it a miss even though the file exists, so no line about an absent file is
// printed. The old number 2 and the key "other" are both gone afterwards: the entry is replaced,
// not merged.
TEST(DayMapFile, AnEntryWithoutADayIsRebuiltWhole) {
    ScriptedCharacter character;
    writeStateFile(fileName({}), {{"ascension number", "2"}, {"other", "x"}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(dayMapFromFile(character.ref()), AscensionDay("13", "5"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "retrieved asc=13 day=5\n");
    EXPECT_EQ(readStateFile(fileName({})), (StringMap{{"ascension number", "13"}, {"day", "5"}}));
}

// A stored day is enough to count as a hit, so the missing number raises an error and is not
// filled in from the sheet.
TEST(DayMapFile, AnEntryWithADayButNoAscensionFails) {
    ScriptedCharacter character;
    writeStateFile(fileName({}), {{"day", "5"}});
    EXPECT_THROW(dayMapFromFile(character.ref()), std::runtime_error);
    EXPECT_EQ(character.sheetReads(), 0U);
}

TEST(DayMap, AFailedSheetReadWritesNothing) {
    ScriptedCharacter character;
    // The sheet's body stays valid; the final address alone marks the session as logged out.
    character.game->answers["/charsheet.php"].finalUri = "http://game.test/login.php";
    EXPECT_THROW(dayMapFromFile(character.ref()), NotLoggedInException);
    EXPECT_FALSE(std::filesystem::exists(character.stateDir() + fileName({})));

    Database db = character.database();
    EXPECT_THROW(dayMapFromTable(db, character.ref()), NotLoggedInException);
    EXPECT_TRUE(dbQuery(db, "SELECT * FROM daymap;").empty());
}

}  // namespace
}  // namespace quelvane
