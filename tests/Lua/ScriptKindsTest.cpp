/*
 * Checks what sets the five script kinds apart: the host functions and globals a script finds, and
 * the results its run must give. Two tables drive the tests: kindScripts says how a kind is run,
 * contract says which host functions it gets. The contract is held against the registration rows
 * of the host and against what a Lua script sees in its own globals. Tests write a script to a
 * kind's file, run it by that kind's entry point or run_lua_code, and compare the outcome as text.
 */
#include <algorithm>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "Lua/ScriptHostFixture.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

using namespace std::string_literals;
using enum ScriptKind;

using ScriptKindsTest = ScriptHostTest;

using PageRunner = ScriptOutcome<std::string> (*)(const RefType&, const Uri&, const Uri&, const std::string&,
                                                  const FormParams&);

// Ties a kind to the names it goes by, which need not agree: chat runs under the kind name
// "whenever", but its error message says "chat".
struct KindScript {
    ScriptKind kind;
    std::string file;
    std::string kindName;
    std::string word;       // in the wrong-results message
    PageRunner pageRunner;  // none for intercept
};

// Rows must stand in the order of the ScriptKind values, as ResultsMustBeOneTextOrForInterceptTwo
// picks a row by casting the kind to an index. Process must stay first, since
// EachKindGetsItsGlobals takes row 0 for it.
const std::vector<KindScript> kindScripts = {
    {process, "scripts/process-page.lua", "process", "process", runProcessScript},
    {printer, "scripts/printer.lua", "printer", "printer", runPrinterScript},
    {chat, "scripts/chat.lua", "whenever", "chat", runChatScript},
    {automate, "scripts/automate.lua", "automate", "automate", runAutomateScript},
    {intercept, "scripts/intercept.lua", "intercept", "intercept", nullptr},
};

// Which kinds get which host function, and whether it reads the stack itself (raw), as script
// writers are promised it.
struct ContractRow {
    std::string name;
    std::vector<ScriptKind> kinds;
    bool raw;
};

const std::vector<ScriptKind> allKinds = {process, printer, chat, automate, intercept};

// Rows stand in registration order, so a new host function belongs at the place where it is
// registered. The kinds within a row are compared as vectors and must keep their order as well.
const std::vector<ContractRow> contract = {
    {"make_href", allKinds, true},
    {"get_semirare_encounters", allKinds, true},
    {"get_inventory_counts", allKinds, true},
    {"get_status_info", allKinds, true},
    {"get_item_data_by_id", allKinds, true},
    {"get_item_data_by_name", allKinds, true},
    {"get_fallback_choicespoilers", allKinds, true},
    {"get_pulverize_groups", allKinds, true},
    {"get_faxbot_monsterlist", allKinds, true},
    {"get_current_quelvane_version", allKinds, false},
    {"get_latest_quelvane_version", allKinds, false},
    {"can_read_state", allKinds, false},
    {"parse_table_string", allKinds, false},
    {"get_recipes", allKinds, false},
    {"quelvane_debug_print", allKinds, false},
    {"get_state", {process, printer, automate, intercept}, false},
    {"set_state", {process, automate, intercept}, false},
    {"reset_fight_state", {process, printer}, false},
    {"submit_page", {automate, intercept}, true},
    {"get_api_itemid_info", {automate, intercept}, true},
    {"get_character_name", {chat}, false},
    {"get_player_id", {chat}, false},
    {"get_chat_state", {chat}, false},
    {"set_chat_state", {chat}, false},
};

// The names that a script of the kind finds by the contract, sorted and joined by blanks.
std::string contractNamesOf(ScriptKind kind) {
    std::vector<std::string> names;
    for (const ContractRow& row : contract) {
        const bool forKind = std::find(row.kinds.begin(), row.kinds.end(), kind) != row.kinds.end();
        if (forKind) names.push_back(row.name);
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
    return joined;
}

TEST(HostFunctionRows, FollowTheContractInItsOrder) {
    std::set<std::string> unregistered;
    for (const ContractRow& row : contract) unregistered.insert(row.name);
    unregistered.erase("quelvane_debug_print");  // registered after the globals, not by a row

    // The search resumes at the last match, so a registered row that stands before it in the
    // contract is not found and stops the test. Contract rows may be skipped on the way: were
    // can_read_state not registered, parse_table_string would still match, and the name left in
    // unregistered would report the gap.
    auto next = contract.begin();
    for (const HostFunctionRow& row : hostFunctionRows()) {
        next = std::find_if(next, contract.end(), [&](const ContractRow& c) { return c.name == row.name; });
        ASSERT_NE(next, contract.end()) << row.name << " is not in the contract, or out of its order";
        EXPECT_EQ(row.kinds, next->kinds) << row.name;
        EXPECT_EQ(std::holds_alternative<RawHostFunctionMaker>(row.make), next->raw) << row.name;
        unregistered.erase(row.name);
    }
    EXPECT_EQ(unregistered, std::set<std::string>{});
}

TEST_F(ScriptKindsTest, EachKindFindsExactlyItsHostFunctions) {
    // A host function is a callable userdata among the globals, while Lua's own functions have
    // type 'function' and its libraries are tables, so the type filter leaves the host's names.
    // pairs gives no fixed order, hence the sort.
    const std::string listing =
        "local names = {}\n"
        "for name, value in pairs(_G) do\n"
        "  if type(value) == 'userdata' then names[#names + 1] = name end\n"
        "end\n"
        "table.sort(names)\n"
        "return table.concat(names, ' ')\n";
    for (const KindScript& k : kindScripts) {
        writeFile(k.file, listing);
        const ScriptOutcome<ScriptResults> outcome = run_lua_code(k.kindName, k.file, ref, {{"params", "[]"}});
        ASSERT_TRUE(std::holds_alternative<ScriptResults>(outcome)) << k.kindName << ": " << describe(outcome);
        // quelvane_debug_print has no registration row, so its presence is checked here, by the
        // listing.
        EXPECT_EQ(std::get<ScriptResults>(outcome)[0], contractNamesOf(k.kind)) << k.kindName;
    }
}

TEST_F(ScriptKindsTest, EachKindGetsItsGlobals) {
    // A missing global shows as '<nil>', so absence is checked along with the values. The second
    // result lets one script serve both result rules: for intercept it is the URL, for the page
    // kinds it is one value too many.
    const std::string listing =
        "local out = {}\n"
        "for _, name in ipairs({'path', 'query', 'params', 'requestpath', 'requestquery', 'text', 'request_type'}) do\n"
        "  local value = rawget(_G, name)\n"
        "  out[#out + 1] = name .. '=' .. (type(value) == 'string' and value or '<' .. type(value) .. '>')\n"
        "end\n"
        "return table.concat(out, '|'), '/main.php'\n";
    for (const KindScript& k : kindScripts) writeFile(k.file, listing);
    const std::string printedParams = "[(\"which\",\"2\"),(\"action\",\"use\")]";
    const FormParams params = {{"which", "2"}, {"action", "use"}};

    // The page kinds return two values here, which their result check refuses, printing them.
    auto globalsSeen = [&](const KindScript& k, const Uri& request, const Uri& page) {
        // std::get throws if the run succeeds after all, which fails the test too. The s suffix
        // keeps the NUL and the text after it.
        return std::get<ScriptFailure>(k.pageRunner(ref, request, page, "page\0text"s, params)).message;
    };
    for (const KindScript& k : kindScripts) {
        if (!k.pageRunner) continue;
        EXPECT_EQ(
            globalsSeen(k, mkuri("/inv_use.php?which=2"), mkuri("/fight.php")),
            "Lua " + k.word + " call error, return values = [Just " +
                printValue("path=/fight.php|query=|params=" + printedParams +
                           "|requestpath=/inv_use.php|requestquery=?which=2|text=page\0text|request_type=<nil>"s) +
                ",Just \"/main.php\"]");
    }
    // Now the page has the query and the request has none, which shows that path and query come
    // from the page's URI and the other two from the request's.
    EXPECT_EQ(globalsSeen(kindScripts[0], mkuri("/fight.php"), mkuri("http://127.0.0.1/fight.php?ireallymeanit=1")),
              "Lua process call error, return values = [Just " +
                  printValue("path=/fight.php|query=?ireallymeanit=1|params=" + printedParams +
                             "|requestpath=/fight.php|requestquery=|text=page\0text|request_type=<nil>"s) +
                  ",Just \"/main.php\"]");

    // No page is passed here, so path, query and text stay nil. The empty form gives params '[]'
    // although the request has a query, and the method arrives as request_type.
    const auto intercepted = runInterceptScript(ref, mkuri("/inv_use.php?which=2"), {}, "POST");
    ASSERT_TRUE((std::holds_alternative<std::pair<std::string, Uri>>(intercepted)));
    const auto& [text, url] = std::get<std::pair<std::string, Uri>>(intercepted);
    EXPECT_EQ(text,
              "path=<nil>|query=<nil>|params=[]|requestpath=/inv_use.php|requestquery=?which=2|text=<nil>|"
              "request_type=POST");
    EXPECT_EQ(url, mkuri("/main.php"));
}

// Flattens an outcome to one text. Of a traceback it shows just whether there is one, so the cases
// need not spell out stack lines. The branch on T must be constexpr, as std::get<std::string> does
// not compile for an outcome that holds a pair.
template <class T>
std::string describeOutcome(const ScriptOutcome<T>& outcome) {
    if (const auto* failure = std::get_if<ScriptFailure>(&outcome)) {
        return "failure: " + failure->message + (failure->traceback.empty() ? "" : " [traceback]");
    }
    if constexpr (std::is_same_v<T, std::string>) {
        return std::get<std::string>(outcome);
    } else {
        const auto& [text, url] = std::get<T>(outcome);
        return text + " at " + url.toString();
    }
}

TEST_F(ScriptKindsTest, ResultsMustBeOneTextOrForInterceptTwo) {
    struct Case {
        ScriptKind kind;
        std::string code;
        std::string expected;
    };
    // Numbers count as texts, so 5 gives "5" and 7 a relative URL, while nil, false and tables
    // read as Nothing. A Nothing still takes a place: 'a', nil is two results and fails for
    // printer.
    const std::vector<Case> cases = {
        {process, "return 'page'", "page"},
        {process, "return", "failure: Lua process call error, return values = []"},
        {printer, "return 'a', nil", "failure: Lua printer call error, return values = [Just \"a\",Nothing]"},
        {chat, "return 5", "5"},
        {chat, "return 'a', 'b'", "failure: Lua chat call error, return values = [Just \"a\",Just \"b\"]"},
        {automate, "return {}", "failure: Lua automate call error, return values = [Nothing]"},
        {intercept, "return 'page', '/main.php?x=1'", "page at /main.php?x=1"},
        {intercept, "return 'page', 7", "page at 7"},
        {intercept, "return 'x'", "failure: Lua intercept call error, return values = [Just \"x\"]"},
        {intercept, "return 'a', 'b', 'c'",
         "failure: Lua intercept call error, return values = [Just \"a\",Just \"b\",Just \"c\"]"},
        {intercept, "return 'a', false", "failure: Lua intercept call error, return values = [Just \"a\",Nothing]"},
        {printer, "error('broke', 0)", "failure: error running code (scripts/printer.lua):\nbroke [traceback]"},
        {printer, "set_state('day', 'k', 'v')",
         "failure: error running code (scripts/printer.lua):\n"
         "[string \"set_state('day', 'k', 'v')\"]:1: attempt to call global 'set_state' (a nil value) [traceback]"},
        {chat, "get_state('day', 'k')",
         "failure: error running code (scripts/chat.lua):\n"
         "[string \"get_state('day', 'k')\"]:1: attempt to call global 'get_state' (a nil value) [traceback]"},
    };
    const Uri request = mkuri("/main.php");
    for (const Case& c : cases) {
        const KindScript& k = kindScripts[static_cast<std::size_t>(c.kind)];
        writeFile(k.file, c.code);
        std::string outcome;
        stdoutOf([&] {
            outcome = k.pageRunner ? describeOutcome(k.pageRunner(ref, request, request, "", {}))
                                   : describeOutcome(runInterceptScript(ref, request, {}, "GET"));
        });
        EXPECT_EQ(outcome, c.expected) << k.file << ": " << c.code;
    }
}

TEST_F(ScriptKindsTest, InterceptUrlThatIsNoUriIsAnInternalError) {
    // The bracket opens an IPv6 address that is not closed, so the text does not parse as a URI.
    // The script itself ran well; its bad result comes as an exception, not as a ScriptFailure.
    writeFile("scripts/intercept.lua", "return 'page', 'http://[bad'");
    EXPECT_THROW(runInterceptScript(ref, mkuri("/main.php"), {}, "GET"), std::runtime_error);
}

}  // namespace
}  // namespace quelvane
