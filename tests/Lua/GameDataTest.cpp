// The game data host functions as scripts see them: the data files as Lua tables, the item
// lookups, the status and inventory, the version texts, their failures and their Lua-log lines.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Lua/ScriptHostFixture.h"
#include "Platform.h"
#include "support/EnvVar.h"

namespace quelvane {
namespace {

// Lua helpers for the scripts below: a table printed with its keys sorted, nested tables too.
const std::string show =
    "local function show(v)\n"
    "  if type(v) ~= 'table' then return tostring(v) end\n"
    "  local keys = {}\n"
    "  for k in pairs(v) do keys[#keys + 1] = k end\n"
    "  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)\n"
    "  local out = {}\n"
    "  for _, k in ipairs(keys) do out[#out + 1] = tostring(k) .. '=' .. show(v[k]) end\n"
    "  return '{' .. table.concat(out, ',') .. '}'\n"
    "end\n";

// GoogleTest builds a new fixture object for each test, so the data files are written again and
// status is reset. A test may alter either without affecting the next.
class GameDataTest : public ScriptHostTest {
protected:
    GameDataTest() {
        // The second record gives "name" twice; the table built from it keeps the later value, y.
        writeFile("cache/data/faxbot-monsterlist",
                  R"([[("name","blooper"),("command","bloop"),("category","Sea"),("description","Blooper")],)"
                  R"([("name","x"),("name","y")]])");
        writeFile("cache/data/pulverize-groups", R"([("Hot",[25,1418]),("Empty",[])])");
        // The spoilers are a printed list held inside a string, so they are read a second time.
        // Number 2 occurs twice, and the order of the fields varies between records.
        writeFile("cache/data/choice-spoilers",
                  R"([[("choice number","2"),("spoilers","[\"axe\",\"nothing\"]")],)"
                  R"([("spoilers","[]"),("choice number","17")],[("choice number","2"),("spoilers","[\"later\"]")]])");
        writeFile("cache/data/semirares", R"(["All The Rave","Lunchboxing"])");
        writeFile("cache/data/recipes", R"([("gin",[("type","still"),("ingredient","\"x\"")])])");
        writeFile("cache/data/items", R"([[("name","Orcish Frat House blueprints"),("id","25")],)"
                                      R"([("name","agua de vida"),("id","1418"),("spleen","4")]])");
        // Reads the member at the time of the call, so a test changes the next answer just by
        // assigning status.
        ref.getStatus = [this](const RefType&) { return status; };
    }

    // What the script's expression gives, shown.
    std::string shown(const std::string& expression) { return runText(show + "return show(" + expression + ")"); }

    // The inventory has one count as a number and one as a string, since both forms must be
    // accepted. The null inside the list is deliberate too.
    std::string status = R"({"status":{"name":"Tester","level":"12","lastadv":{"id":9,"list":[1,null,"x"]}},)"
                         R"("inventory":{"25":3,"1418":"7"}})";
};

TEST_F(GameDataTest, DataFilesBecomeLuaTables) {
    struct Case {
        std::string expression;
        std::string value;
    };
    // show sorts keys as text, which is why 1418 comes before 25 and 17 before 2. It prints a
    // number and a numeric string alike, so the type(next(...)) case checks separately that item
    // ids are number keys. Recipes come back as the file's text, not as a table.
    const std::vector<Case> cases = {
        {"get_faxbot_monsterlist()", "{1={category=Sea,command=bloop,description=Blooper,name=blooper},2={name=y}}"},
        {"get_pulverize_groups()", "{1={items={1418=true,25=true},label=Hot},2={items={},label=Empty}}"},
        {"get_fallback_choicespoilers()", "{17={},2={1=later}}"},  // the later record of a number wins
        {"get_semirare_encounters()", "{1=All The Rave,2=Lunchboxing}"},
        {"get_recipes()", R"([("gin",[("type","still"),("ingredient","\"x\"")])])"},
        {"type(next(get_pulverize_groups()[1].items))", "number"},
        {"get_current_quelvane_version()", "v2.21b-testing"},
        {"can_read_state()", "no"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(c.expression), c.value) << c.expression;
}

// The parsed files are kept between calls, but a file the update replaced shows at once.
TEST_F(GameDataTest, AReplacedDataFileShowsAtTheNextCall) {
    EXPECT_EQ(shown("get_semirare_encounters()"), "{1=All The Rave,2=Lunchboxing}");
    // The new text has the same length as the old one, "Lunchboxinh" for "Lunchboxing", so a check
    // of the file size alone would miss the change.
    writeExactFileViaTemp("cache/data/semirares", "cache/data", R"(["All The Rave","Lunchboxinh"])");
    EXPECT_EQ(shown("get_semirare_encounters()"), "{1=All The Rave,2=Lunchboxinh}");
    writeFile("cache/data/semirares", R"(["edited in place"])");
    EXPECT_EQ(shown("get_semirare_encounters()"), "{1=edited in place}");
}

// A new content of the same size whose file looks as the old one did: the same inode (a file
// edited in place, or renamed over it twice, since this file system soon gives a freed inode
// number to the next file), the same size and the modification time set back.
TEST_F(GameDataTest, ADataFileThatLooksAsBeforeShowsItsNewContent) {
    const std::string path = "cache/data/semirares";
    struct Case {
        std::string what;
        std::function<void(const std::string& text)> change;
    };
    const std::vector<Case> cases = {
        {"edited in place", [&](const std::string& text) { writeFile(path, text); }},
        {"replaced twice",
         [&](const std::string& text) {
             writeExactFileViaTemp(path, "cache/data", R"(["in between"])");
             writeExactFileViaTemp(path, "cache/data", text);
         }},
    };
    for (const Case& c : cases) {
        writeFile(path, R"(["r0000"])");
        EXPECT_EQ(shown("get_semirare_encounters()"), "{1=r0000}") << c.what;
        // Rounds enough for the file system to give an inode number back.
        for (int round = 1; round <= 20; ++round) {
            struct stat before {};
            ASSERT_EQ(::stat(path.c_str(), &before), 0);
            const std::string word = "r" + std::string(4 - std::to_string(round).size(), '0') + std::to_string(round);
            c.change("[\"" + word + "\"]");
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            const std::string got = shown("get_semirare_encounters()");
            EXPECT_EQ(got, "{1=" + word + "}") << c.what << ", round " << round;
            if (got != "{1=" + word + "}") break;
        }
    }
}

TEST_F(GameDataTest, ItemLookupsGiveTheRecordOrNothing) {
    struct Case {
        std::string expression;
        std::string value;
    };
    // Names match by exact case, and an id may be given as a number or as its digits. Arguments of
    // other types, or none, give nil instead of an error. Values inside a record stay strings, the
    // id included.
    const std::vector<Case> cases = {
        {"get_item_data_by_name('agua de vida')", "{id=1418,name=agua de vida,spleen=4}"},
        {"get_item_data_by_name('Agua de vida')", "nil"},
        {"get_item_data_by_name()", "nil"},
        {"get_item_data_by_name(nil)", "nil"},
        {"get_item_data_by_name({})", "nil"},
        {"get_item_data_by_id(25)", "{id=25,name=Orcish Frat House blueprints}"},
        {"get_item_data_by_id('25')", "{id=25,name=Orcish Frat House blueprints}"},
        {"get_item_data_by_id({})", "nil"},
        {"get_item_data_by_id(true)", "nil"},
        {"get_item_data_by_id(26)", "nil"},
        {"type(get_item_data_by_id(25).id)", "string"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(c.expression), c.value) << c.expression;

    // The session read the file once: a new file shows only to a new session.
    writeFile("cache/data/items", "[]");
    // The file is now an empty list, so this answer can only come from the records already read.
    EXPECT_EQ(shown("get_item_data_by_id(25).id"), "25");
}

TEST_F(GameDataTest, AnItemFileMissingAtTheFirstLookupIsReadAtTheNext) {
    std::filesystem::remove("cache/data/items");
    // Keeps the error text printed for the failed call out of the test output.
    stdoutOf([&] {
        // pcall returns false and then the message; select(2, ...) passes on the message alone.
        EXPECT_EQ(shown("select(2, pcall(get_item_data_by_id, 25))"),
                  "cannot open cache/data/items: No such file or directory");
    });
    // The failed read must not be remembered. The new name shows that the answer comes from this
    // file and not from the one the fixture wrote.
    writeFile("cache/data/items", R"([[("name","new"),("id","25")]])");
    EXPECT_EQ(shown("get_item_data_by_id(25).name"), "new");
}

TEST_F(GameDataTest, StatusAndInventoryComeFromTheStatusText) {
    // A null leaves a gap in the list: [1,null,"x"] becomes keys 1 and 3, so the later elements
    // keep their positions.
    EXPECT_EQ(shown("get_status_info()"), "{lastadv={id=9,list={1=1,3=x}},level=12,name=Tester}");
    EXPECT_EQ(shown("get_inventory_counts()"), "{1418=7,25=3}");
    EXPECT_EQ(shown("type(next(get_inventory_counts()))"), "number");
    // The new status shows at the next call, and empty objects give an empty table.
    status = R"({"status":{},"inventory":{}})";
    EXPECT_EQ(shown("get_inventory_counts()"), "{}");
}

TEST_F(GameDataTest, FailuresAreLuaErrorsThatNameTheirCause) {
    struct Case {
        std::string what;
        std::string file;  // replaced by `text`, or removed when `text` is "-"
        std::string text;
        std::string call;
        std::string error;
    };
    // The cases run in one fixture, so a file spoiled by one stays spoiled for the next. That does
    // no harm because each case sets up the very file, or the status, that its own call reads.
    const std::vector<Case> cases = {
        {"a missing file", "semirares", "-", "get_semirare_encounters",
         "cannot open cache/data/semirares: No such file or directory"},
        {"a missing recipes file", "recipes", "-", "get_recipes",
         "cannot open cache/data/recipes: No such file or directory"},
        {"a file that does not read", "faxbot-monsterlist", "[[(\"name\"]]", "get_faxbot_monsterlist",
         "cache/data/faxbot-monsterlist does not read as [[([Char],[Char])]]"},
        {"no spoilers", "choice-spoilers", R"([[("choice number","2")]])", "get_fallback_choicespoilers",
         "a record of cache/data/choice-spoilers has no \"spoilers\""},
        {"a choice that is no number", "choice-spoilers", R"([[("choice number","two"),("spoilers","[]")]])",
         "get_fallback_choicespoilers",
         "the \"choice number\" of a record of cache/data/choice-spoilers is \"two\", no Integer"},
        {"a status that is no JSON", "", "", "get_status_info", "api.php status text: not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.text == "-") {
            std::filesystem::remove("cache/data/" + c.file);
        } else if (!c.file.empty()) {
            writeFile("cache/data/" + c.file, c.text);
        } else {
            // An empty file name means that the case is about the status text and not a data file.
            status = "<html>";
        }
        (void)luaLog();
        // Assigned through the capture, because stdoutOf itself returns what was printed.
        std::string result;
        const std::string printed = stdoutOf([&] { result = shown("select(2, pcall(" + c.call + "))"); });
        EXPECT_EQ(result, c.error);
        // The runner reports a raw function's failure; the typed get_recipes raises it quietly.
        EXPECT_EQ(printed, c.call == "get_recipes" ? "" : "lua error: " + c.error + "\n");
        EXPECT_EQ(luaLog().find(c.call), std::string::npos) << "a failed call writes no Lua-log line";
    }
}

TEST_F(GameDataTest, TheLatestVersionNeedsTheDownloadSite) {
    // Takes the variable away for the length of the test, so the outcome doesn't depend on the
    // environment the tests run in.
    const ScopedEnv unset("QUELVANE_DATA_MIRROR", std::nullopt);
    EXPECT_EQ(shown("select(2, pcall(get_latest_quelvane_version))"),
              "QUELVANE_DATA_MIRROR is not set, so there is nowhere to download /quelvane/latest-version from");
}

// A successful call writes its Lua-log line, timed under its name, before the runner's entry for
// a raw function; the version texts write none.
TEST_F(GameDataTest, EachCallIsTimedInTheLuaLogBeforeItsRunnerEntry) {
    struct Case {
        std::string call;
        std::vector<std::string> labels;  // of the lines it writes besides the run's own
    };
    auto raw = [](const std::string& name) { return std::vector<std::string>{name, "runluafunction " + name}; };
    const std::vector<Case> cases = {
        {"get_faxbot_monsterlist()", raw("get_faxbot_monsterlist")},
        {"get_pulverize_groups()", raw("get_pulverize_groups")},
        {"get_fallback_choicespoilers()", raw("get_fallback_choicespoilers")},
        {"get_item_data_by_name('agua de vida')", raw("get_item_data_by_name")},
        {"get_item_data_by_id(25)", raw("get_item_data_by_id")},
        {"get_status_info()", raw("get_status_info")},
        {"get_inventory_counts()", raw("get_inventory_counts")},
        {"get_semirare_encounters()", raw("get_semirare_encounters")},
        {"get_recipes()", {"get_recipes"}},
        {"get_current_quelvane_version()", {}},
    };
    for (const Case& c : cases) {
        (void)luaLog();
        std::filesystem::remove("lua-log.txt");
        EXPECT_EQ(runText("return tostring(" + c.call + " ~= nil)"), "true") << c.call;
        std::vector<std::string> labels = labelsOf(luaLog());
        std::erase_if(labels, [](const std::string& label) { return label.starts_with("run_lua_code:"); });
        EXPECT_EQ(labels, c.labels) << c.call;
    }
}

}  // namespace
}  // namespace quelvane
