// The converters on small sources of each kind: rows, records, checks, sections, the internal
// errors of malformed sources, and carriage returns left where the lines put them.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HardcodedGameStuff.h"
#include "HardcodedGameStuff/GameDataUpdate.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

using namespace std::string_literals;

// Standard output of the action.
template <class Action>
std::string stdoutOf(Action&& action) {
    ::testing::internal::CaptureStdout();
    // The action runs while the capture is open, so what it assigns to outer variables outlives
    // the call while its printed text becomes the result. Googletest allows one stdout capture at
    // a time, so calls must not nest.
    action();
    return ::testing::internal::GetCapturedStdout();
}

// The row function's present results over the data file's rows, printed.
template <class RowFunction>
std::string converted(const std::string& file, RowFunction row) {
    // The row function must return an optional; the element type is taken from its value type, so
    // one helper serves item names, organ entries and recipes.
    std::vector<typename std::invoke_result_t<RowFunction&, const DataRow&>::value_type> results;
    for (const DataRow& fields : dataFileRows(file)) {
        // An empty result means the row is skipped. The others keep file order and duplicates.
        if (auto result = row(fields)) results.push_back(*result);
    }
    // Comparing the printed form lets one string pin order, nesting and escapes such as \r.
    return printValue(results);
}

// Whether the action raises an internal error whose message holds `part`.
template <class Action>
::testing::AssertionResult failsWith(Action&& action, const std::string& part) {
    // Other exception types pass through this handler and reach googletest as the test's own
    // failure.
    try {
        action();
    } catch (const std::runtime_error& e) {
        // A substring is enough, so a test names just the telling part of a message.
        if (std::string(e.what()).find(part) != std::string::npos) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the error is " << e.what();
    }
    return ::testing::AssertionFailure() << "no error";
}

TEST(DataFileRows, DropTheFirstLineCommentsAndEmptyLinesAndKeepEveryField) {
    struct Case {
        std::string text;
        std::vector<DataRow> rows;
    };
    // A line is dropped only when it is wholly empty or has # as its very first character. So "
    // \t#not a comment" stays a row of two fields, and the line holding a lone \r becomes the row
    // {"\r"}.
    const std::vector<Case> cases = {
        {"", {}},
        {"1\n", {}},
        {"a\tb\n", {}},  // the first line is the file's version, never a row
        {"1\n# comment\n\nx\n", {{"x"}}},
        {"1\nx\ty", {{"x", "y"}}},  // no final line feed
        {"1\n\tmid\t\n", {{"", "mid", ""}}},
        {"1\n \t#not a comment\n", {{" ", "#not a comment"}}},
        {"1\r\na\tb\r\n\r\n", {{"a", "b\r"}, {"\r"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(dataFileRows(c.text), c.rows) << printValue(c.text);
}

TEST(RowFunctions, TakeTheRowsTheirFileMeansAndSkipTheRest) {
    // The id is the first field and the name the fourth. Further fields are ignored, as "extra"
    // shows, and a negative id is accepted.
    const std::string itemdescs =
        "1\n"
        "12\t123456789\tx\tNamed Thing\n"
        "13\t1\tx\n"             // three fields
        "twelve\t1\tx\tWordy\n"  // no number
        "-4\t1\tx\tNegative\textra\n"
        "14\t1\tx\tcr at end\r\n";
    EXPECT_EQ(converted(itemdescs, itemNameOfRow), R"([(12,"Named Thing"),(-4,"Negative"),(14,"cr at end\r")])");

    const std::string fullness =
        "1\n"
        "Hot Wing\t2\t3\n"
        "Only Name\n"
        "Bad Number\tx\n"
        "Cold Wing\t4\r\n";  // "4\r" is no whole number
    // The name is lowercased and the second field is the number, so "Hot Wing\t2\t3" gives ("hot
    // wing",2) and the 3 is ignored.
    EXPECT_EQ(converted(fullness, organEntryOfRow), R"([("hot wing",2)])");

    const std::string concoctions =
        "1\n"
        "lone\n"
        "Sunrise\tACOCK\ta\tb\n"
        "Gimlet\tMIX\ta\t\n"
        "Shaken\tSCOCK\n"
        "gin\tBSTILL\tx\n"
        "rum\tMSTILL\tx\ty\n"
        "vodka\tMSTILL\n"
        "sword\tSMITH\thilt\n"
        "lower\tmix\ta\n"
        "crlf\tMSTILL\tx\r\n";
    // The second field chooses the recipe type, in exact case, so "mix" is skipped. Cocktail
    // ingredients are numbered from 1, with empty ones kept and none allowed. A still recipe needs
    // exactly one ingredient: "rum" has two and "vodka" none, so both are skipped. The ingredient
    // value is itself printed text inside a string, hence the doubled escaping.
    EXPECT_EQ(converted(concoctions, recipeOfRow),
              R"([("Sunrise",[("type","cocktailcrafting"),("ingredients","[(1,\"a\"),(2,\"b\")]")]),)"
              R"(("Gimlet",[("type","cocktailcrafting"),("ingredients","[(1,\"a\"),(2,\"\")]")]),)"
              R"(("Shaken",[("type","cocktailcrafting"),("ingredients","[]")]),)"
              R"(("gin",[("type","still"),("ingredient","\"x\"")]),)"
              R"(("crlf",[("type","still"),("ingredient","\"x\\r\"")])])");
}

TEST(ItemRecords, CarryFullnessAndSpleenOfTheFirstEntryOfTheNameInAnyCase) {
    const std::vector<ItemName> items = {{12, "Hot Wing"}, {13, "Agua"}, {14, "Plain"}, {15, "Both"}};
    // Organ names are in lower case, as organEntryOfRow makes them, while the items keep their
    // capitals. The second "hot wing" entry, 9, must lose to the first, 2.
    const std::vector<OrganEntry> fullness = {{"hot wing", 2}, {"hot wing", 9}, {"both", 1}};
    const std::vector<OrganEntry> spleen = {{"agua", 4}, {"both", 3}};
    EXPECT_EQ(printValue(itemRecords(items, fullness, spleen)),
              R"([[("name","Hot Wing"),("id","12"),("fullness","2")],[("name","Agua"),("id","13"),("spleen","4")],)"
              R"([("name","Plain"),("id","14")],[("name","Both"),("id","15"),("fullness","1"),("spleen","3")]])");
}

TEST(ItemRecords, WithoutTheKnownItemPrintTheErrorBlockAndFailTheCheck) {
    const std::vector<DataRecord> good = itemRecords({{1, "x"}, {25, "Orcish Frat House blueprints"}}, {}, {});
    EXPECT_EQ(stdoutOf([&] { EXPECT_TRUE(checkItemRecords(good)); }), "");

    // The name differs from the good list in capitals alone, so the check must compare case.
    const std::vector<DataRecord> bad = itemRecords({{1, "x"}, {25, "orcish frat house blueprints"}}, {}, {});
    EXPECT_EQ(
        stdoutOf([&] { EXPECT_FALSE(checkItemRecords(bad)); }),
        "  ---   \nError parsing item names!\n  ---   \n  2 items, data:\n"
        "      [[(\"name\",\"x\"),(\"id\",\"1\")],[(\"name\",\"orcish frat house blueprints\"),(\"id\",\"25\")]]\n"
        "  ---   \nError parsing item names!\n  ---   \n");
}

TEST(Semirares, AreTheQuotedNamesOfSemirareEntries) {
    // A name runs to the last quote before the SEMIRARE mark, so inner quotes belong to it, and an
    // empty name still counts. Blanks inside the braces and the comma after them are optional.
    const std::string source =
        "class KoLmafia {\n"
        "\t{ \"All The Rave\", SEMIRARE },\r\n"
        "\t{\"Tight\",SEMIRARE}\n"
        "\t{ \"Boss\", BOSS },\n"
        "\t{ \"a \"quoted\" one\", SEMIRARE },\n"
        "\t{ \"\", SEMIRARE }\n";
    // The list is declared outside because stdoutOf returns just the printed text; the lambda
    // fills it in passing.
    std::vector<std::string> encounters;
    EXPECT_EQ(stdoutOf([&] { EXPECT_TRUE(checkSemirares(encounters = semirareEncounters(source))); }), "");
    EXPECT_EQ(encounters, (std::vector<std::string>{"All The Rave", "Tight", "a \"quoted\" one", ""}));

    EXPECT_EQ(stdoutOf([] { EXPECT_FALSE(checkSemirares({"all the rave"})); }), "Error parsing semirares!\n");
    EXPECT_EQ(stdoutOf([] { EXPECT_FALSE(checkSemirares(semirareEncounters(""))); }), "Error parsing semirares!\n");
    // A NUL stops "." there: two entries on one line.
    EXPECT_TRUE(failsWith([] { semirareEncounters("{ \"a\", SEMIRARE }\0{ \"b\", SEMIRARE }"s); },
                          "more than one entry on the line"));
}

TEST(ChoiceSpoilers, ComeFromTheLinesOfTheOptionsSection) {
    struct Case {
        std::string script;
        std::string file;
    };
    // The first string of a list is left out of the spoilers, so ["Denim","axe","nothing"] gives
    // axe and nothing, and ["Sound"] gives an empty list. An empty or unquoted list gives no
    // record. The section ends at "};" or, without one, at the end of the script.
    const std::vector<Case> cases = {
        {"var advOptions = "
         "{\n2:[\"Denim\",\"axe\",\"nothing\"],\n17:[\"Sound\"],\n3:[],\n4:[bad],\n};\n5:[\"after\",\"x\"],\n",
         R"([[("choice number","2"),("spoilers","[\"axe\",\"nothing\"]")],[("choice number","17"),("spoilers","[]")]])"},
        {"no options here\n1:[\"a\",\"b\"],\n", "[]"},
        {"var advOptions = {1:[\"a\",\"b\"],};\n2:[\"c\",\"d\"],\n", "[]"},  // the start line ends it
        {"var advOptions = {\n1:[\"a\",\"b\"],\r\n2:[\"c\",\"d\"],",
         R"([[("choice number","1"),("spoilers","[\"b\"]")],)"
         R"([("choice number","2"),("spoilers","[\"d\"]")]])"},
        {"var advOptions = {\n9:[\"a\", \"b\"]\n};\n", "[]"},  // no comma after the list
    };
    for (const Case& c : cases) EXPECT_EQ(printValue(choiceSpoilers(c.script)), c.file) << c.script;
    // The s suffix keeps the text after the NUL, which a plain literal converted to a string would
    // lose. The blank after \0 matters too: without it the 2 would join the octal escape.
    EXPECT_TRUE(failsWith([] { choiceSpoilers("var advOptions = {\n1:[\"a\"],\0 2:[\"b\"],\n"s); },
                          "more than one choice on the line"));
}

TEST(PulverizeGroups, NumberTheNamesAndGiveEachItsEntriesThenTheWorthlessItems) {
    const std::string script =
        "var worthless = new Array({\n"
        "  11:1, 12:1, 13:0,\n"
        "});\n"
        "var groupList = new Array({\n"
        "  5:[3,4], 7:[3],\n"
        "  9:[4,3],\n"
        "});\n"
        "var groupNames = [\"One\", \"Two\", \"Worthless\", \"Four\", \"Empty\"];\r\n";
    // Groups are numbered from 1 and an item goes to the first number in its list: 5:[3,4] lands
    // in group 3, "Worthless", and 9:[4,3] in group 4. The worthless items follow the listed
    // entries although their section comes first in the script, and 13:0 is left out because its
    // value is 0.
    EXPECT_EQ(printValue(pulverizeGroups(script)),
              R"([("One",[]),("Two",[]),("Worthless",[5,7,11,12]),("Four",[9]),("Empty",[])])");
    // Without the sections there are no entries, but the names still make groups.
    EXPECT_EQ(printValue(pulverizeGroups("var groupNames = ['single'], [\"Worthless\"]\n")), R"([("Worthless",[])])");

    struct Case {
        std::string script;
        std::string error;
    };
    // Exactly one line may hold the names. The twenty-digit id exceeds any 64-bit integer and must
    // raise an error, not wrap.
    const std::vector<Case> failures = {
        {"var groupList = ({ 5:[3] });\n", "0 lines hold \"var groupNames\""},
        {"var groupNames = [\"a\"];\nvar groupNames = [\"b\"];\n", "2 lines hold \"var groupNames\""},
        {"var groupList = ({\n 5:[,3],\n});\nvar groupNames = [\"a\"];\n", "the entry \"5:[,3]\" names no one group"},
        {"var groupList = ({\n 99999999999999999999:[1],\n});\nvar groupNames = [\"a\"];\n", "is no whole number"},
    };
    for (const Case& c : failures) EXPECT_TRUE(failsWith([&] { pulverizeGroups(c.script); }, c.error)) << c.script;
}

TEST(FaxbotMonsters, AreTheMonsterDataElementsWithTheirFourFields) {
    const std::string monster =
        "<name>Blooper</name>\n<actual_name>blooper</actual_name>\n<command>bloop</command>\n<category>Sea</"
        "category>\n";
    // The leading name lies outside any element and the last element never closes, so neither
    // gives a record. The middle element differs from the first only by the carriage returns after
    // its tags, and the expected output holds a single record.
    const std::string list = "<name>not a monster</name>\n<monsterdata>\n" + monster +
                             "</monsterdata>\n<monsterdata>\r\n" + monster +
                             "</monsterdata>\r\n<monsterdata>\nleft over\n";
    // The fields change names on the way: actual_name becomes "name", and name becomes
    // "description".
    EXPECT_EQ(printValue(faxbotMonsters(list)),
              R"([[("name","blooper"),("command","bloop"),("category","Sea"),("description","Blooper")]])");

    // The second argument acts as the start of an element already open, so "x" leads the first
    // result. Lines are joined without separators, and "b" and "d", outside any element, are
    // dropped.
    EXPECT_EQ(splitMonsterData({"a", "</monsterdata>", "b", "<monsterdata>", "c", "</monsterdata>", "d"}, {"x"}),
              (std::vector<std::string>{"xa</monsterdata>", "<monsterdata>c</monsterdata>"}));

    // Each field must match exactly once within its element; a second name is an error, not a
    // choice between the two.
    EXPECT_TRUE(failsWith([&] { faxbotMonsters("<monsterdata>\n" + monster + "<name>Two</name>\n</monsterdata>\n"); },
                          "2 matches of <name>"));
    // Three fields are absent here, and the error names actual_name.
    EXPECT_TRUE(failsWith([] { faxbotMonsters("<monsterdata>\n<name>n</name>\n</monsterdata>\n"); },
                          "0 matches of <actual_name>"));
}

}  // namespace
}  // namespace quelvane
