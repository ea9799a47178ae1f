/*
 * Checks how parameter lists, JSON values and item records become Lua source, Lua values and C++
 * records. The push tests share one LuaState: a push function leaves a value on its stack, and the
 * fixture then moves it into a global and runs a Lua condition on it, so a push has to come
 * directly before its check. The item tests write the cache file first and then look records up
 * through the session data in ref, which keeps the loaded table between calls.
 */
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "Json.h"
#include "Lua/ScriptHostFixture.h"

namespace quelvane {
namespace {

using namespace std::string_literals;

// The Lua source is a numbered list of key/value entries, not a map from key to value, so the key
// "a" given twice keeps both entries in their order.
TEST(ParseTableString, GivesLuaSourceForEachPairInOrder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[]", "return {  }"},
        {"[(\"which\",\"2\"),(\"action\",\"use\")]",
         "return { [1] = { key = \"which\", value = \"2\" }, [2] = { key = \"action\", value = \"use\" } }"},
        {"[(\"a\",\"1\"),(\"a\",\"\")]",
         "return { [1] = { key = \"a\", value = \"1\" }, [2] = { key = \"a\", value = \"\" } }"},
        {"[(\"q\\\"b\\\\\",\"\\t\\n\\233\")]", "return { [1] = { key = \"q\\\"b\\\\\", value = \"\\t\\n\\233\" } }"},
    };
    for (const auto& c : cases) {
        // Failures are reported on stdout, so the outer comparison with "" also requires a
        // successful parse to stay silent.
        EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(parseTableString(c.first), c.second) << c.first; }), "");
    }
}

TEST(ParseTableString, TextThatIsNoParameterListGivesNothing) {
    // Two of these are near misses: a valid list followed by a space, and a pair with only one
    // member.
    const std::vector<std::string> cases = {"Nothing", "abc", "[(\"a\",\"1\")] ", "[(\"a\")]", ""};
    for (const std::string& text : cases) {
        // Starts as "unset" so that an empty result must have come from parseTableString and not
        // from a string nobody assigned.
        std::string source = "unset";
        const std::string printed = stdoutOf([&] { source = parseTableString(text); });
        EXPECT_EQ(source, "") << text;
        EXPECT_EQ(printed, "parse_table_string error: " + printValue(text) + "\n");
    }
}

using ParsedParamsTest = ScriptHostTest;

// Every byte comes back, including those the printed notation writes with escapes Lua lacks.
TEST_F(ParsedParamsTest, ScriptLoadsTheParametersBackExactly) {
    std::string allBytes;
    // The counter is an int because a one-byte counter could never reach 256, and the loop would
    // not end.
    for (int byte = 0; byte < 256; ++byte) allBytes += static_cast<char>(byte);
    // The literal for byte e9 followed by the digit 4 is split in two because a C++ hex escape
    // swallows every hex digit after it: "\xe94" would be a single escape too large for a char.
    const FormParams params = {
        {"which", "2"},
        {"q\"uote", "back\\slash"},
        {"", ""},
        {"\xe9"
         "4",
         "\x0eH"},
        {"all", allBytes},
        {"which", "again"},
    };
    // Flattening to key, value, key, value lets unpack return twelve results for the six pairs, so
    // the comparison covers the order and the repeated "which" as well as the bytes.
    const std::string code =
        "local t = assert(loadstring(parse_table_string(params)))()\n"
        "local flat = {}\n"
        "for _, entry in ipairs(t) do flat[#flat + 1] = entry.key; flat[#flat + 1] = entry.value end\n"
        "return unpack(flat)\n";
    const ScriptOutcome<ScriptResults> outcome = run(code, "process", {{"params", printValue(params)}});
    ScriptResults expected;
    for (const auto& [key, value] : params) {
        expected.push_back(key);
        expected.push_back(value);
    }
    // Has to stop the test on failure, since std::get on the other alternative would throw and
    // hide the script's message.
    ASSERT_TRUE(std::holds_alternative<ScriptResults>(outcome)) << describe(outcome);
    EXPECT_EQ(std::get<ScriptResults>(outcome), expected);
}

class PushTest : public ::testing::Test {
protected:
    // The conditions call type, next, pairs, assert and math.floor, which a bare Lua state does
    // not have.
    PushTest() { lua.openlibs(); }

    // Runs the Lua condition on the global v (and the helper `count`, the number of its
    // entries); "ok" or what failed.
    std::string holds(const std::string& condition) {
        // Takes the value off the stack. Once the chunk has been loaded and called without
        // results, the stack must be empty again, so anything left over came from the push
        // function.
        lua.setglobal("v");
        const std::string code =
            "local function count(t) local n = 0 for _ in pairs(t) do n = n + 1 end return n end\n"
            "assert(" +
            condition + ")";
        if (auto failure = lua.load(code, "=check")) return "load failed: " + failure->message;
        if (auto failure = lua.call(0, 0)) return "failed: " + failure->message;
        return lua.gettop() == 0 ? "ok" : "stack left with " + std::to_string(lua.gettop());
    }

    LuaState lua;
};

TEST_F(PushTest, StringListsAndMaps) {
    pushStringList(lua, {});
    EXPECT_EQ(holds("type(v) == 'table' and next(v) == nil"), "ok");
    // The s suffix keeps the zero byte; a plain literal converted to std::string would end at "b".
    pushStringList(lua, {"a", "b\0c"s, "a"});
    EXPECT_EQ(holds("#v == 3 and count(v) == 3 and v[1] == 'a' and v[2] == 'b\\0c' and v[3] == 'a'"), "ok");
    pushStringMap(lua, {});
    EXPECT_EQ(holds("type(v) == 'table' and next(v) == nil"), "ok");
    // Three pairs make two entries: the later "a" overwrites "1" with "2".
    pushStringMap(lua, {{"a", "1"}, {"b\0"s, "\xff"}, {"a", "2"}});
    EXPECT_EQ(holds("count(v) == 2 and v.a == '2' and v['b\\0'] == '\\255'"), "ok");
}

TEST_F(PushTest, JsonValuesOfEveryKind) {
    // A null leaves its slot or key absent: [1, null, "x"] has two entries, at 1 and 3, and a
    // later null removes an earlier value of the same key. Lua numbers here are doubles, which are
    // spaced 2 apart at this size, so 12345678901234567 falls between two of them and becomes
    // 12345678901234568.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", "v == nil"},
        {"true", "v == true"},
        {"false", "v == false"},
        {"-3", "v == -3 and math.floor(v) == v"},
        {"0.25", "v == 0.25"},
        {"12345678901234567", "v == 12345678901234568"},
        {"\"s\\u00e9\\u0000\"", "v == 's\\195\\169\\0'"},
        {"[]", "type(v) == 'table' and next(v) == nil"},
        {"{}", "type(v) == 'table' and next(v) == nil"},
        {"[1, null, \"x\"]", "count(v) == 2 and v[1] == 1 and v[2] == nil and v[3] == 'x'"},
        {"{\"a\": {\"b\": true}}", "count(v) == 1 and count(v.a) == 1 and v.a.b == true"},
        {"{\"a\": 1, \"a\": 2, \"n\": null, \"m\\u0000\": 3}", "count(v) == 2 and v.a == 2 and v['m\\0'] == 3"},
        {"{\"a\": 1, \"a\": null}", "next(v) == nil"},
        {"{\"level\": 5, \"effects\": {\"x\": [\"Strong\", 10, false]}, \"list\": [[], [{\"deep\": [null, 0.5]}]]}",
         "count(v) == 3 and v.level == 5 and v.effects.x[1] == 'Strong' and v.effects.x[2] == 10 and"
         " v.effects.x[3] == false and next(v.list[1]) == nil and v.list[2][1].deep[1] == nil and"
         " v.list[2][1].deep[2] == 0.5 and count(v.list[2][1].deep) == 1"},
    };
    for (const auto& [json, condition] : cases) {
        const JsonParse parsed = parseJson(json);
        ASSERT_TRUE(parsed.value) << json << ": " << parsed.error;
        pushJSValue(lua, *parsed.value);
        EXPECT_EQ(holds(condition), "ok") << json;
    }
}

TEST_F(PushTest, DeepJsonValuesFitOrFailWithoutHarm) {
    std::string deepText;
    for (std::size_t i = 0; i < maxJsonDepth; ++i) deepText += '[';
    deepText += "\"bottom\"";
    for (std::size_t i = 0; i < maxJsonDepth; ++i) deepText += ']';
    const JsonParse parsed = parseJson(deepText);
    ASSERT_TRUE(parsed.value) << parsed.error;
    pushJSValue(lua, *parsed.value);
    // Each step t = t[1] goes down one array, so after maxJsonDepth steps t must be the innermost
    // string.
    EXPECT_EQ(holds("(function() local t = v for _ = 1, " + std::to_string(maxJsonDepth) +
                    " do t = t[1] end return t end)() == 'bottom'"),
              "ok");

    // Deep enough to outgrow Lua's stack, shallow enough to be destroyed in a debug build.
    JsonValue deeper = "bottom";
    for (int i = 0; i < 4000; ++i) {
        JsonArray level;
        // Moving hands the nest built so far to the new level; copying would duplicate all of it
        // in each round.
        level.push_back(std::move(deeper));
        deeper = std::move(level);
    }
    EXPECT_THROW(pushJSValue(lua, deeper), std::runtime_error);
    // Clears whatever the interrupted push left behind, because holds expects an empty stack after
    // its check. The push that follows shows that the state still works.
    lua.pop(lua.gettop());
    pushJSValue(lua, JsonValue(true));
    EXPECT_EQ(holds("v == true"), "ok");
}

class ItemDataTest : public ScriptHostTest {
protected:
    static void writeItems(const std::string& text) { writeFile("cache/data/items", text); }

    // Gives "none" for no record and "nameless" for a record without a name, so the two cases stay
    // apart in a failed comparison.
    static std::string nameOf(const std::optional<ItemRecord>& record) {
        if (!record) return "none";
        for (const auto& [key, value] : *record) {
            if (key == "name") return value;
        }
        return "nameless";
    }
};

TEST_F(ItemDataTest, LookupsByIdAndByNameFindTheLaterRecord) {
    writeItems(
        "[[(\"id\",\"25\"),(\"name\",\"seal tooth\"),(\"kind\",\"misc\")],"
        "[(\"name\",\"club\"),(\"id\",\"1\")],"
        "[(\"id\",\"2\"),(\"name\",\"club\"),(\"image\",\"club2.gif\")],"
        "[(\"id\",\"25\"),(\"name\",\"second tooth\")]]");
    // Both keys are indexed separately. Id 25 now belongs to "second tooth", yet the name "seal
    // tooth" still finds the first record; the name "club" finds id 2, yet id 1 still finds its
    // own record.
    const std::shared_ptr<const ItemTable> items = loadItemData(ref);
    EXPECT_EQ(nameOf(items->byId(25)), "second tooth");
    EXPECT_EQ(nameOf(items->byId(1)), "club");
    EXPECT_EQ(items->byName("club"), (ItemRecord{{"id", "2"}, {"name", "club"}, {"image", "club2.gif"}}));
    EXPECT_EQ(items->byName("seal tooth"), (ItemRecord{{"id", "25"}, {"name", "seal tooth"}, {"kind", "misc"}}));
    EXPECT_EQ(nameOf(items->byName("Club")), "none");
    EXPECT_EQ(nameOf(items->byId(3)), "none");
}

TEST_F(ItemDataTest, TheFileIsReadOncePerSession) {
    writeItems("[[(\"id\",\"1\"),(\"name\",\"old\")]]");
    const std::shared_ptr<const ItemTable> first = loadItemData(ref);
    EXPECT_EQ(nameOf(first->byId(1)), "old");
    writeItems("[[(\"id\",\"1\"),(\"name\",\"new\")]]");
    // Compares pointers: the second call must return the same table, not an equal one read again.
    EXPECT_EQ(loadItemData(ref), first);
    EXPECT_EQ(nameOf(loadItemData(ref)->byId(1)), "old");

    // An empty cell stands for a new session, and only then does the changed file show.
    ref.sessionData.itemDataCell = std::make_shared<Cell<std::shared_ptr<const ItemTable>>>();
    EXPECT_EQ(nameOf(loadItemData(ref)->byId(1)), "new");
}

TEST_F(ItemDataTest, MissingFileIsTriedAgainNextTime) {
    try {
        loadItemData(ref);
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("cache/data/items"), std::string::npos) << e.what();
    }
    // The failed load must leave the cell empty, or the next call would not go back to the file.
    EXPECT_EQ(ref.sessionData.itemDataCell->get(), nullptr);
    writeItems("[[(\"id\",\"7\"),(\"name\",\"found\")]]");
    EXPECT_EQ(nameOf(loadItemData(ref)->byId(7)), "found");
}

// A bad file or record fails the lookups that need it, again at every later lookup.
TEST_F(ItemDataTest, BadRecordsFailTheirLookupsEveryTime) {
    struct Case {
        std::string file;
        bool byIdFails;
        bool byNameFails;
    };
    // A lookup needs its key in all the records, not just the one sought: the second record
    // without a name fails byName("a") although the first is complete, while byId(1) still works.
    // An id that is no number fails byId alone.
    const std::vector<Case> cases = {
        {"[[(\"id\",\"1\"),(\"name\",\"a\")]", true, true},
        {"not a list", true, true},
        {"[[(\"id\",\"1\"),(\"name\",\"a\")],[(\"id\",\"2\")]]", false, true},
        {"[[(\"id\",\"1\"),(\"name\",\"a\")],[(\"name\",\"b\")]]", true, false},
        {"[[(\"id\",\"one\"),(\"name\",\"a\")]]", true, false},
    };
    for (const Case& c : cases) {
        // Construction must not throw even for unreadable text; the error appears at the lookup.
        // The second attempt shows that a failure is not remembered as an empty table.
        const ItemTable items(c.file);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (c.byIdFails) {
                EXPECT_THROW(items.byId(1), std::runtime_error) << c.file;
            } else {
                EXPECT_EQ(nameOf(items.byId(1)), "a") << c.file;
            }
            if (c.byNameFails) {
                EXPECT_THROW(items.byName("a"), std::runtime_error) << c.file;
            } else {
                EXPECT_EQ(nameOf(items.byName("a")), "a") << c.file;
            }
        }
    }
}

}  // namespace
}  // namespace quelvane
