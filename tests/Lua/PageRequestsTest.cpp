/*
 * Checks the Lua functions with which a script builds links, loads pages and asks for item
 * records. The first fixture swaps the host's fetches for a table of prepared answers that notes
 * every request; the second sends the same calls to a local HTTP server and runs the page script
 * on what comes back. Most tests walk a table of Lua snippets and compare the returned text, then
 * the requests made and the labels in the Lua log. Noted requests pile up in one list, so a test
 * that checks them case by case clears the list first.
 */
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Lua/ScriptHostFixture.h"
#include "support/ScriptedRef.h"
#include "support/StandinRef.h"
#include "support/StandinServer.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

using namespace std::string_literals;

// Script runs whose page loads and api.php answers come from the test's own table.
class PageRequestsTest : public ScriptHostTest {
protected:
    // `game` is declared further down, but its initialiser has run before this body starts, so the
    // scripted functions get a live object. Just these three functions are replaced; the rest of
    // `ref` stays as the base fixture left it.
    PageRequestsTest() {
        const RefType scripted = scriptedRef(game);
        ref.processedFetch = scripted.processedFetch;
        ref.plainFetch = scripted.plainFetch;
        ref.getStatus = scripted.getStatus;
    }

    // The key is the request as the host spells it, query included: "/main.php?" and "/main.php"
    // are two different keys. A second answer for the same key replaces the first. `finalUri` is
    // where the load ends, which may differ from what was asked.
    void answer(const std::string& requested, const std::string& text, const std::string& finalUri,
                bool failedProcessing = false) {
        game->answers[requested] = ScriptedAnswer{text, finalUri, failedProcessing};
    }

    // Shared, because tests add answers and read `calls` after the constructor has handed the
    // pointer on; both sides must see the same object.
    std::shared_ptr<ScriptedGame> game = std::make_shared<ScriptedGame>();
};

// Tests append the id and compare the result with whole requests, so the parameter order and the
// "+" for spaces count. The version text is part of it: a new version number has to be changed
// here too.
const std::string itemPath = "/api.php?what=item&for=quelvane+2.21b-testing+by+Ostrel&format=json&id=";

// Without a table the URL comes back unchanged, host and fragment included. With one, even an
// empty one, only the path is kept and a "?" follows it.
TEST_F(PageRequestsTest, MakeHrefBuildsLinks) {
    struct Case {
        std::string call;
        std::string link;
    };
    // A doubled backslash in C++ reaches Lua as one, so '\\233~' is the decimal escape for byte
    // 0xE9 followed by a tilde, and the link ends in "%E9~". The extra field `note` is dropped
    // because its value is a string; a boolean extra field is refused, as the next test shows.
    const std::vector<Case> cases = {
        {"make_href('/main.php')", "/main.php"},
        {"make_href('/main.php', nil)", "/main.php"},
        {"make_href('/main.php', {})", "/main.php?"},
        {"make_href('/main.php', {{key = 'which', value = '2'}})", "/main.php?which=2"},
        {"make_href('/inv_use.php', {{key = 'b', value = '2'}, {key = 'a', value = '1', note = 'x'}})",
         "/inv_use.php?b=2&a=1"},
        // Form encoding, and the brackets escaped for the link.
        {"make_href('/x.php', {{key = 'v', value = 'a b&c/d:e[f]'}})", "/x.php?v=a+b%26c/d:e%5Bf%5D"},
        {"make_href('/x.php', {{key = 'k=+#%', value = '\\233~'}})", "/x.php?k%3D%2B%23%25=%E9~"},
        {"make_href('http://www.example.com/a.php#top')", "http://www.example.com/a.php#top"},
        {"make_href('http://www.example.com/a.php#top', {{key = 'x', value = '1'}})", "/a.php?x=1"},
        // The list ends at the first nil; string keys alone are no elements.
        {"make_href('/m.php', {{key = 'a', value = '1'}, nil, {key = 'b', value = '2'}})", "/m.php?a=1"},
        {"make_href('/m.php', {key = 'a', value = '1'})", "/m.php?"},
        // Raw reads: no metamethod of the script's table runs.
        {"make_href('/m.php', setmetatable({}, {__index = function(_, i)\n"
         "  if i == 1 then return {key = 'x', value = 'y'} end end}))",
         "/m.php?"},
        {"make_href('/m.php', nil, 'ignored')", "/m.php"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runText("return " + c.call), c.link) << c.call;
    }
}

// Each refusal has to reach the script as an error that pcall can catch, be printed by the host
// all the same, and come before any request is sent.
TEST_F(PageRequestsTest, RefusedCallsAreLuaErrorsTheScriptCatches) {
    struct Case {
        std::string call;
        std::string message;
    };
    // The cases also fix the order of the checks: number of parameters, their types, the table,
    // the URL, then the method. So submit_page(5, 'main.php') complains of the URL and not of the
    // method 5. A number passes as a string, as in Lua itself, hence "unknown url 5". Text that
    // does not parse as a URL is shown quoted and escaped, while a URL that parses but does not
    // fit is shown bare.
    const std::vector<Case> cases = {
        {"make_href()", "Not enough parameters to make_href"},
        {"make_href(nil)", "Wrong parameters to make_href"},
        {"make_href({}, {})", "Wrong parameters to make_href"},
        {"make_href('/main.php', 'x')", "make_href parameter 2 is not a table"},
        {"make_href('/main.php', 5)", "make_href parameter 2 is not a table"},
        {"make_href('main.php')", "make_href error: unknown url main.php"},
        {"make_href(5)", "make_href error: unknown url 5"},
        {"make_href('/main.php?a=1')", "make_href error: unknown url /main.php?a=1"},
        {"make_href('http://www.example.com')", "make_href error: unknown url http://www.example.com"},
        {"make_href('http://[bad')", "make_href error: unknown url \"http://[bad\""},
        {"make_href('a b\\233')", "make_href error: unknown url \"a b\\233\""},
        {"make_href('/m.php', {{key = 'which', value = 2}})", "Table keys/values are not strings: (TSTRING,TNUMBER)"},
        {"make_href('/m.php', {{'x'}})", "Table keys/values are not strings: (TNUMBER,TSTRING)"},
        {"make_href('/m.php', {{key = 'a', value = '1', flag = true}})",
         "Table keys/values are not strings: (TSTRING,TBOOLEAN)"},
        {"make_href('/m.php', {{key = 'a'}})", "key or value missing from param table"},
        {"make_href('/m.php', {setmetatable({key = 'a'}, {__index = {value = '1'}})})",
         "key or value missing from param table"},
        {"make_href('/m.php', {'x'})", "Wrong types for params table"},
        {"make_href('/m.php', {{key = 'a', value = '1'}, false})", "Wrong types for params table"},
        // The parameters are read before the URL is looked at.
        {"make_href('main.php', {7})", "Wrong types for params table"},

        {"submit_page()", "Not enough parameters to submit_page"},
        {"submit_page('GET')", "Not enough parameters to submit_page"},
        {"submit_page('GET', nil)", "Wrong parameters to submit_page"},
        {"submit_page({}, '/main.php')", "Wrong parameters to submit_page"},
        {"submit_page('GET', '/main.php', 'x')", "submit_page parameter 3 is not a table"},
        {"submit_page('GET', '/main.php', {{key = 'a', value = 'b', [true] = 'x'}})",
         "Table keys/values are not strings: (TBOOLEAN,TSTRING)"},
        {"submit_page('GET', '/main.php', {{value = 'x'}})", "key or value missing from param table"},
        {"submit_page('GET', '/main.php', {1})", "Wrong types for params table"},
        {"submit_page('GET', 'main.php')", "submit_page error: unknown url main.php"},
        {"submit_page('GET', '/main.php?x=1')", "submit_page error: unknown url /main.php?x=1"},
        {"submit_page('GET', 'http://[bad')", "submit_page error: unknown url \"http://[bad\""},
        // Such a path would name another host once it stands alone.
        {"submit_page('GET', 'http://www.example.com//elsewhere.example/x.php')",
         "submit_page error: unknown url http://www.example.com//elsewhere.example/x.php"},
        {"submit_page('POST', '/main.php')", "submit_page error: parameters Nothing not recognized."},
        {"submit_page('POST', '/main.php', nil)", "submit_page error: parameters Nothing not recognized."},
        {"submit_page('post', '/main.php', {})", "submit_page error: unknown method \"post\", should be GET or POST"},
        {"submit_page('HEAD', '/main.php')", "submit_page error: unknown method \"HEAD\", should be GET or POST"},
        {"submit_page(5, 'main.php')", "submit_page error: unknown url main.php"},
    };
    std::string expectedOutput;
    std::string output = stdoutOf([&] {
        for (const Case& c : cases) {
            // Joining `e` with `..` also checks that the error value is a string: a plain table
            // there would make the script itself fail.
            const std::string caught = "local ok, e = pcall(function() return " + c.call + " end)\n";
            EXPECT_EQ(runText(caught + "return tostring(ok) .. ' ' .. e"), "false user error (" + c.message + ")")
                << c.call;
            // The line is expected although the script caught the error, since catching it does
            // not silence the host's report.
            expectedOutput += "lua error: user error (" + c.message + ")\n";
        }
    });
    // Compared as a whole, so a missing, doubled or misplaced line fails the test too.
    EXPECT_EQ(output, expectedOutput);
    EXPECT_EQ(game->calls, std::vector<std::string>{});
    // The refused page loads wrote their first entry and nothing more.
    for (const std::string& label : labelsOf(luaLog())) {
        // Every run writes its own run_lua_code entry, which is skipped here. Refused make_href
        // calls add no label at all, so whatever is left must come from submit_page.
        if (!label.starts_with("run_lua_code:")) {
            EXPECT_EQ(label, "> submit_page_func");
        }
    }
}

// A GET carries its parameters in the query, a POST as form fields beside the bare path. The two
// results are the page text and the URL where the load ended.
TEST_F(PageRequestsTest, SubmitPageLoadsThePathFromTheGameServer) {
    answer("/inventory.php", "inventory", "http://127.0.0.1/inventory.php");
    // The key holds the encoded form of 'a b&[]': space as "+", then %26, %5B and %5D. The final
    // URL leaves out `x`, which shows that the script gets the end of the load and not its own
    // request back.
    answer("/inventory.php?which=2&x=a+b%26%5B%5D", "tab 2", "http://127.0.0.1/inventory.php?which=2");
    answer("/main.php?", "main", "http://127.0.0.1/main.php");
    // Both POST cases use this one answer, because form fields are not part of the key; they show
    // up in the noted call instead.
    answer("/inv_use.php", "used", "http://127.0.0.1/fight.php");
    answer("/broken.php", "<b>raw</b>", "http://127.0.0.1/broken.php", true);
    struct Case {
        std::string call;
        std::string result;  // page text and final URL
        std::string request;
    };
    // The noted form fields are the unencoded pairs, so `pwd` reads "a b&c" where a query would
    // read "a+b%26c". An empty table is a valid POST form, whereas a POST with no table is
    // refused.
    const std::vector<Case> cases = {
        {"submit_page('GET', '/inventory.php')", "inventory http://127.0.0.1/inventory.php",
         "processedFetch GET /inventory.php"},
        {"submit_page('GET', '/inventory.php', nil)", "inventory http://127.0.0.1/inventory.php",
         "processedFetch GET /inventory.php"},
        // Whatever host the URL names, only its path goes on.
        {"submit_page('GET', 'http://elsewhere.example:81/inventory.php#top', "
         "{{key = 'which', value = '2'}, {key = 'x', value = 'a b&[]'}})",
         "tab 2 http://127.0.0.1/inventory.php?which=2", "processedFetch GET /inventory.php?which=2&x=a+b%26%5B%5D"},
        {"submit_page('GET', '/main.php', {})", "main http://127.0.0.1/main.php", "processedFetch GET /main.php?"},
        {"submit_page('POST', '//elsewhere.example/inv_use.php', "
         "{{key = 'which', value = '3'}, {key = 'pwd', value = 'a b&c'}})",
         "used http://127.0.0.1/fight.php", "processedFetch POST /inv_use.php which=3 pwd=a b&c"},
        {"submit_page('POST', '/inv_use.php', {})", "used http://127.0.0.1/fight.php",
         "processedFetch POST /inv_use.php"},
        // A page on which process-page.lua failed still comes back, shown as text.
        {"submit_page('GET', '/broken.php')", "<pre><b>raw</b></pre> http://127.0.0.1/broken.php",
         "processedFetch GET /broken.php"},
    };
    for (const Case& c : cases) {
        // Without this, the comparison below would also see the requests of the earlier cases.
        game->calls.clear();
        EXPECT_EQ(runText("local text, url = " + c.call + "\nreturn text .. ' ' .. url"), c.result) << c.call;
        EXPECT_EQ(game->calls, std::vector<std::string>{c.request}) << c.call;
    }
}

// Lua evaluates the operands of `..` from left to right, so the entries follow the order of the
// calls in the script.
TEST_F(PageRequestsTest, CallsWriteTheirLuaLogEntries) {
    // The final URL has a query that the request lacks, so the closing "<" entry can be seen to
    // show where the load ended.
    answer("/fight.php", "fight", "http://127.0.0.1/fight.php?ireallymeanit=1");
    answer(itemPath + "25", "{\"name\":\"meat paste\"}", "http://127.0.0.1/api.php");
    EXPECT_EQ(runText("local _, url = submit_page('GET', '/fight.php')\n"
                      "return url .. make_href('/main.php') .. get_api_itemid_info(25).name"),
              "http://127.0.0.1/fight.php?ireallymeanit=1/main.phpmeat paste");
    // submit_page and get_api_itemid_info write an entry of their own before the runner's;
    // make_href has the runner's alone.
    EXPECT_EQ(labelsOf(luaLog()), (std::vector<std::string>{
                                      "run_lua_code:scripts/test.lua [Nothing, param length 2, no text]",
                                      "> submit_page_func",
                                      "submit_page",
                                      "< submit_page_func http://127.0.0.1/fight.php?ireallymeanit=1",
                                      "runluafunction submit_page",
                                      "runluafunction make_href",
                                      "get_api_itemid_info",
                                      "runluafunction get_api_itemid_info",
                                  }));
}

// tostring takes the first result of pcall and ignores the error text, so the script returns just
// "false".
TEST_F(PageRequestsTest, AFailedPageLoadIsALuaErrorAndWritesNoRequestEntry) {
    // No answer for the path: the fetch itself raises.
    std::string output =
        stdoutOf([&] { EXPECT_EQ(runText("return tostring(pcall(submit_page, 'GET', '/nowhere.php'))"), "false"); });
    // Only the prefix is checked, because the rest is the wording of the fetch's own failure.
    EXPECT_TRUE(output.starts_with("lua error: ")) << output;
    // The request is noted before the missing answer raises, so a failed load still counts as a
    // call.
    EXPECT_EQ(game->calls, std::vector<std::string>{"processedFetch GET /nowhere.php"});
    // A ">" entry with no "<" after it is what a failed load leaves in the log.
    EXPECT_EQ(labelsOf(luaLog()), (std::vector<std::string>{
                                      "run_lua_code:scripts/test.lua [Nothing, param length 2, no text]",
                                      "> submit_page_func",
                                  }));
}

// JSON values keep their types in Lua: 0 prints as "0", false stays false, and arrays count from
// 1. A null leaves a hole without moving what follows, so tags[2] is nil and "meat" stays at
// tags[3].
TEST_F(PageRequestsTest, ApiItemInfoIsALuaValue) {
    const std::string item25 = "plainFetch GET " + itemPath + "25";
    const std::string unknown = "plainFetch GET " + itemPath + "-3";
    answer(itemPath + "25",
           "{\"name\":\"meat paste\",\"id\":\"25\",\"power\":0,\"tags\":[\"paste\",null,\"meat\"],\"quest\":false}",
           "http://127.0.0.1/api.php?what=item");
    // An empty JSON array becomes an empty table, not nil, so `next` finds nothing in it.
    answer(itemPath + "-3", "[]", "http://127.0.0.1/api.php");
    const std::string describeItem =
        "local function describe(item)\n"
        "  return item.name .. ' ' .. item.id .. ' ' .. item.power .. ' ' .. item.tags[1] ..\n"
        "    tostring(item.tags[2]) .. item.tags[3] .. ' ' .. tostring(item.quest)\n"
        "end\n";
    struct Case {
        std::string expression;
        std::string result;
        std::vector<std::string> calls;
    };
    // select('#') counts results, which tells "no result" (0) from a returned nil (1). The -3 case
    // calls the function twice and expects two requests, so answers are not kept between calls. In
    // the last case only the first parameter counts; the 25 after nil is ignored.
    const std::vector<Case> cases = {
        {"describe(get_api_itemid_info(25))", "meat paste 25 0 pastenilmeat false", {item25}},
        {"describe(get_api_itemid_info('25'))", "meat paste 25 0 pastenilmeat false", {item25}},
        {"type(get_api_itemid_info(-3)) .. tostring(next(get_api_itemid_info(-3)))", "tablenil", {unknown, unknown}},
        // No number: no result at all, and no request.
        {"select('#', get_api_itemid_info())", "0", {}},
        {"select('#', get_api_itemid_info('word'))", "0", {}},
        {"select('#', get_api_itemid_info({}))", "0", {}},
        {"select('#', get_api_itemid_info(nil, 25))", "0", {}},
    };
    for (const Case& c : cases) {
        game->calls.clear();
        // The helper is put before every snippet, including those that do not call it.
        EXPECT_EQ(runText(describeItem + "return " + c.expression), c.result) << c.expression;
        EXPECT_EQ(game->calls, c.calls) << c.expression;
    }
}

// The page's text goes into the error message, so the script can see what the server said instead
// of JSON.
TEST_F(PageRequestsTest, ApiAnswerThatIsNoJsonIsALuaError) {
    answer(itemPath + "7", "Error: unknown item", "http://127.0.0.1/api.php");
    std::string result;
    const std::string output = stdoutOf([&] { result = runText("return select(2, pcall(get_api_itemid_info, 7))"); });
    EXPECT_EQ(result, "Error loading API, page returned: Error: unknown item");
    EXPECT_TRUE(output.ends_with("lua error: Error loading API, page returned: Error: unknown item\n")) << output;
    for (const std::string& label : labelsOf(luaLog())) EXPECT_FALSE(label.starts_with("get_api_itemid_info")) << label;
}

// Script runs on the stand-in game server. The page road's fetch runs process-page.lua on every
// page it loads, on the request that asked for it; so does this one.
class PageRequestsOnTheWire : public ScriptHostTest {
protected:
    // Takes from the server's ref what is needed to reach it: the fetches, the status, the cookie
    // header and the server's address and connection. `processedFetch` is built here on top of
    // `pageFetch`.
    PageRequestsOnTheWire() {
        const RefType game = standinRef(server, "PHPSESSID=abc123");
        ref.pageFetch = game.pageFetch;
        ref.plainFetch = game.plainFetch;
        ref.getStatus = game.getStatus;
        ref.connection.cookieHeader = game.connection.cookieHeader;
        ref.connection.serverUri = game.connection.serverUri;
        ref.connection.serverConnection = game.connection.serverConnection;
        // Captures nothing and works on `self`, so the page script runs on the request that asked
        // for the page and shares its state and log.
        ref.processedFetch = [](const RefType& self, const Uri& uri, const std::optional<FormParams>& form) {
            FetchResult page = self.pageFetch(self, uri, form);
            // A posted form wins; otherwise the parameters come from the URL's query, and a URL
            // without one gives an empty list.
            const FormParams params = form ? *form : getRequestParams(uri).value_or(FormParams{});
            const ScriptOutcome<std::string> processed =
                runProcessScript(self, uri, page.finalUri, page.pageText, params);
            // A string is the page as the script rewrote it. Any other outcome is a failure, and
            // then the page goes back as loaded with the flag set to true.
            if (const auto* text = std::get_if<std::string>(&processed))
                return ProcessedPage{*text, page.finalUri, false};
            return ProcessedPage{page.pageText, page.finalUri, true};
        };
    }

    StandinServer server;
};

// Follows one request through two scripts: the intercept script posts a form, the page script runs
// on the answer inside that call, and the intercept script then goes on to ask for an item.
TEST_F(PageRequestsOnTheWire, InterceptScriptPostsAFormAndAsksForAnItem) {
    // Starts from an empty state, so the values read below can only come from the two scripts.
    ref.stateCell->set(StateSets{});
    // Reads 'from', which the outer script set before the post, and leaves 'processed' for it to
    // read afterwards. Together they prove that state passes both ways between the runs.
    writeFile("scripts/process-page.lua",
              "set_state('day', 'processed', path)\n"
              "return 'processed ' .. path .. ' ' .. params .. ' ' .. get_state('day', 'from') .. ' ' ..\n"
              "  text:match('<pre id=echo>(.-)</pre>')\n");
    writeFile("scripts/intercept.lua",
              "set_state('day', 'from', 'intercept')\n"
              "local page, url = submit_page('POST', 'http://elsewhere.example/inv_use.php',\n"
              "  {{key = 'which', value = '3'}, {key = 'whichitem', value = '25'}})\n"
              "local item = get_api_itemid_info(25)\n"
              "return page .. '|' .. item.name .. ' ' .. item.descid .. ' ' .. get_state('day', 'processed'), url\n");

    const auto outcome = runInterceptScript(ref, mkuri("/inv_use.php?which=3"), {}, "GET");
    // The extra parentheses keep the comma in the template arguments from splitting the macro's
    // argument. The failure message is read only when the assertion fails, when the outcome does
    // hold a ScriptFailure.
    ASSERT_TRUE((std::holds_alternative<std::pair<std::string, Uri>>(outcome)))
        << std::get<ScriptFailure>(outcome).message;
    const auto& [text, url] = std::get<std::pair<std::string, Uri>>(outcome);
    // Three parts in a row: the page script's own words with the form as a list of pairs, the
    // server's echo still HTML-escaped, and after "|" what the intercept script added.
    EXPECT_EQ(text,
              "processed /inv_use.php [(\"which\",\"3\"),(\"whichitem\",\"25\")] intercept "
              "{&quot;method&quot;: &quot;POST&quot;, &quot;path&quot;: &quot;/inv_use.php&quot;, "
              "&quot;query&quot;: [], &quot;form&quot;: [[&quot;which&quot;, &quot;3&quot;], "
              "[&quot;whichitem&quot;, &quot;25&quot;]]}"
              "|meat paste 304931458 /inv_use.php");
    // The script's second result becomes the page's URL. It names the local server, not the host
    // written in the script.
    EXPECT_EQ(url, mkuri(server.baseUrl() + "inv_use.php"));

    // Both requests went to the session's game server, whatever host the script named.
    const nlohmann::json entries = server.journal();
    // ASSERT and not EXPECT, since the lines below index both entries.
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0]["request_line"], "POST /inv_use.php HTTP/1.1");
    EXPECT_EQ(entries[0]["body"], "which=3&whichitem=25");
    EXPECT_EQ(entries[1]["request_line"], "GET " + itemPath + "25 HTTP/1.1");
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    for (const nlohmann::json& entry : entries) {
        // Headers are name and value pairs; a braced list of two strings makes a JSON array of
        // that same shape, so whole pairs can be compared.
        EXPECT_NE(std::find(entry["headers"].begin(), entry["headers"].end(), nlohmann::json{"Host", host}),
                  entry["headers"].end())
            << entry.dump();
    }

    // The nested run's entries come before the request's own.
    std::vector<std::string> labels = labelsOf(luaLog());
    // Stops the test here if the count is off, because labels[2] is read next.
    ASSERT_EQ(labels.size(), 8U);
    EXPECT_TRUE(labels[2].starts_with("run_lua_code:scripts/process-page.lua [Just \"/inv_use.php\", ")) << labels[2];
    // Only the start of this label is checked; a fixed word then takes its place so that the whole
    // list can be compared at once.
    labels[2] = "nested run";
    // The nested run stands between the ">" entry and submit_page's own, because the page is
    // processed before the load counts as done.
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "run_lua_code:scripts/intercept.lua [Nothing, param length 2, no text]",
                          "> submit_page_func",
                          "nested run",
                          "submit_page",
                          "< submit_page_func " + server.baseUrl() + "inv_use.php",
                          "runluafunction submit_page",
                          "get_api_itemid_info",
                          "runluafunction get_api_itemid_info",
                      }));
}

}  // namespace
}  // namespace quelvane
