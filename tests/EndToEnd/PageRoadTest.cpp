// The built proxy between a test and the stand-in game server: game pages through the marking
// scripts with and without a readable state, script and handler failures, the api.php status
// requests, the page-load record, and the state across a restart.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "State.h"
#include "support/ProxyUnderTest.h"

namespace quelvane {
namespace {

using testing::HasSubstr;
using testing::Matcher;
using testing::Not;
using testing::Value;

const std::string scriptHeaders[] = {"Content-Type: text/html; charset=UTF-8", "Cache-Control: no-cache"};

class PageRoadEndToEnd : public ::testing::Test {
protected:
    PageRoadEndToEnd() {
        installMarkingScripts(proxy.work.path());
        proxy.recordLogin("abc123", "Testchar", 13);  // "def456" has no row: its state cannot be read
    }

    // The stand-in's page as the marking scripts pass it on, with a readable state.
    static std::string marked(const std::string& pagePath, const std::string& requested, int visits,
                              const std::string& method = "GET") {
        return "[printer " + pagePath + " state=yes visits=" + std::to_string(visits) + "][automate " +
               pagePath.substr(0, pagePath.find('?')) + "][intercept " + method + " " + requested + "][process " +
               pagePath + " params=";
    }

    // The rows of pageloads for Testchar's ascension, once there are `count` of them.
    std::vector<DbRow> pageloads(size_t count) const {
        const std::string file = proxy.data.path() + "logs/raw/Testchar-13.ascension-log.sqlite3";
        std::vector<DbRow> rows;
        eventually([&] {
            if (!std::filesystem::exists(file)) return false;
            Database db(file);
            rows = dbQuery(db,
                           "SELECT time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
                           "requestedurl, parameters, retrievedurl, pagetext FROM pageloads ORDER BY idx;");
            return rows.size() >= count;
        });
        return rows;
    }

    // The lines of Testchar's detailed log, once there are `count` of them.
    std::vector<std::string> detailedLog(size_t count) const {
        std::vector<std::string> lines;
        eventually([&] {
            lines.clear();
            std::istringstream in(slurp(proxy.data.path() + "logs/detailed/Testchar-13-detailed.txt"));
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            return lines.size() >= count;
        });
        return lines;
    }

    // Text logs of the working directory, once the log writer has caught up with `marker`.
    std::string textLog(const std::string& name, const std::string& marker) const {
        std::string text;
        eventually([&] { return Value(text = slurp(proxy.work.file(name)), HasSubstr(marker)); });
        return text;
    }

    ProxyUnderTest proxy;
};

TEST_F(PageRoadEndToEnd, ReadableStateRunsEveryScriptAndRecordsThePageLoad) {
    proxy.start();
    ProxyAnswer answer = proxy.request("/inventory.php?which=2", "abc123");
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ");
    EXPECT_EQ(answer.headerLines, std::vector<std::string>(std::begin(scriptHeaders), std::end(scriptHeaders)));
    // Not redirected: the final URI repeats the query's parameters for process-page.lua.
    EXPECT_TRUE(answer.body.starts_with(marked("/inventory.php?which=2", "/inventory.php?which=2", 1) +
                                        "[(\"which\",\"2\"),(\"which\",\"2\")]]<html>"))
        << answer.body.substr(0, 400);
    EXPECT_THAT(answer.body, HasSubstr("&quot;method&quot;: &quot;GET&quot;, &quot;path&quot;: "
                                       "&quot;/inventory.php&quot;, &quot;query&quot;: [[&quot;which&quot;, "
                                       "&quot;2&quot;]]"));

    // The state of each script is stored: automate.lua's only by the store before the printer,
    // the printer's ended fight only by the store after it.
    const RequestCounts counts = settledCounts(proxy.standin);
    StringMap day = proxy.storedDay("Testchar");
    EXPECT_EQ(day["intercepted"], "/inventory.php?which=2");
    EXPECT_EQ(day["automated"], "/inventory.php?which=2");
    EXPECT_FALSE(day.contains("fight.round"));

    // The row: the state before holds what intercept.lua set before its fetch, the state after
    // what process-page.lua set too; the page text is the page as fetched.
    std::vector<DbRow> rows = pageloads(1);
    ASSERT_EQ(rows.size(), 1u);
    const DbRow& row = rows[0];
    EXPECT_TRUE(row[1]->starts_with("{\"status\":")) << *row[1];
    EXPECT_TRUE(row[2]->starts_with("{\"status\":")) << *row[2];
    EXPECT_THAT(*row[3], HasSubstr("(\"intercepted\",\"/inventory.php?which=2\")"));
    EXPECT_THAT(*row[3], Not(HasSubstr("visits")));
    EXPECT_THAT(*row[4], HasSubstr("(\"processed\",\"/inventory.php?which=2\"),(\"visits\",\"1\")"));
    EXPECT_EQ(row[5], md5Hex("abc123"));
    EXPECT_EQ(row[6], "/inventory.php?which=2");
    EXPECT_EQ(row[7], std::nullopt);
    EXPECT_EQ(row[8], proxy.standin.baseUrl() + "inventory.php?which=2");
    EXPECT_TRUE(row[9]->starts_with("<html>")) << row[9]->substr(0, 100);
    EXPECT_TRUE(row[9]->ends_with("</body></html>"));

    // The detailed log has the state before the page.
    std::vector<std::string> lines = detailedLog(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("(\\\"intercepted\\\",\\\"/inventory.php?which=2\\\")"));
    EXPECT_THAT(lines[0], Not(HasSubstr("visits")));
    EXPECT_THAT(lines[0], HasSubstr("(\"type\",\"\\\"page load\\\"\")"));

    const std::string debug = textLog("debug-log.txt", "handlereq: saving state");
    EXPECT_THAT(debug, HasSubstr("] proxy handler: /inventory.php?which=2 [Nothing]\n"));
    EXPECT_THAT(debug, HasSubstr("] proxy handler: state{True}, allparams [[(\"which\",\"2\")]]\n"));

    // The session's first status was asked before anything else; after that one api.php status
    // request follows every page fetch (back-to-back fetches of the state load may share one).
    const nlohmann::json journal = proxy.standin.journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_TRUE(journal[0]["target"].get<std::string>().starts_with("/api.php?what=status,inventory"));
    EXPECT_LE(counts.api, counts.pages + 1);

    // Later pages: the state is loaded from its files, so one page fetch and one status request each.
    struct Later {
        std::string target;
        std::optional<std::string> body;
        std::string start;  // of the answer's body
        size_t exchanges;   // of its one page fetch, redirects included
    };
    const std::vector<Later> later = {
        {"/main.php", std::nullopt, marked("/main.php", "/main.php", 2) + "[]]<html>", 1},
        {"/craft.php", "mode=cook&a=1",
         marked("/craft.php", "/craft.php", 3, "POST") + "[(\"mode\",\"cook\"),(\"a\",\"1\")]]<html>", 1},
        // The redirect sets the cookie that the rest of its chain carries.
        {"/scenario/setcookie?cookie=PHPSESSID%3Dabc123&location=/main.php", std::nullopt,
         marked("/main.php", "/scenario/setcookie?cookie=PHPSESSID%3Dabc123&location=/main.php", 4) +
             "[(\"cookie\",\"PHPSESSID=abc123\"),(\"location\",\"/main.php\")]]<html>",
         2},
    };
    RequestCounts before = counts;
    for (const Later& page : later) {
        ProxyAnswer next = proxy.request(page.target, "abc123", page.body);
        EXPECT_EQ(next.statusLine, "HTTP/1.1 200 ") << page.target;
        EXPECT_TRUE(next.body.starts_with(page.start)) << page.target << ": " << next.body.substr(0, 400);
        RequestCounts now = settledCounts(proxy.standin);
        EXPECT_EQ(now.pages, before.pages + page.exchanges) << page.target;
        EXPECT_EQ(now.api, before.api + 1) << page.target;
        before = now;
    }
    EXPECT_THAT(proxy.output(), HasSubstr("Starting...\n"));
}

TEST_F(PageRoadEndToEnd, WithoutReadableStateThePageIsProcessedAndPrintedOnly) {
    proxy.start();
    ProxyAnswer answer = proxy.request("/main.php", "def456");
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ");
    // The plain page road's Content-Type comes before the answer's own.
    EXPECT_EQ(answer.headerLines,
              (std::vector<std::string>{"Content-Type: text/html; charset=UTF-8", scriptHeaders[0], scriptHeaders[1]}));
    EXPECT_TRUE(answer.body.starts_with("[printer /main.php state=no visits=-][process /main.php params=[]]<html>"))
        << answer.body.substr(0, 300);
    EXPECT_THAT(answer.body, HasSubstr("<p>Otherchar</p>"));

    // Ending on a fight, even after a redirect, the page goes out with the box and unprinted.
    ProxyAnswer fight = proxy.request("/scenario/setcookie?cookie=PHPSESSID%3Ddef456&location=/fight.php", "def456");
    EXPECT_EQ(fight.statusLine, "HTTP/1.1 200 ");
    EXPECT_EQ(fight.headerLines, std::vector<std::string>(std::begin(scriptHeaders), std::end(scriptHeaders)));
    EXPECT_TRUE(fight.body.starts_with("[process /fight.php params=")) << fight.body.substr(0, 300);
    EXPECT_THAT(fight.body, HasSubstr("Error: quelvane can't read state!</pre>"));
    EXPECT_THAT(fight.body, Not(HasSubstr("[printer")));

    settledCounts(proxy.standin);
    const std::string output = proxy.output();
    EXPECT_THAT(output, HasSubstr("loadstate exception: "));
    EXPECT_THAT(output, HasSubstr("can't currently read state\n"));
    EXPECT_THAT(textLog("debug-log.txt", "handlereq: no state yet"), HasSubstr("handlereq: no state yet"));
    // Nothing is recorded or stored for a state that was never read.
    EXPECT_FALSE(std::filesystem::exists(proxy.data.path() + "logs/raw"));
    EXPECT_TRUE(proxy.storedDay("Otherchar").empty());
}

TEST_F(PageRoadEndToEnd, AFailingScriptLeavesItsBoxAndTheNextPageIsServed) {
    struct Case {
        std::string kind;
        std::string file;
        std::string printedLabel;         // of the road's line on standard output; none for the printer
        std::vector<std::string> marks;   // in the answer
        std::vector<std::string> absent;  // not in the answer
    };
    const std::vector<Case> cases = {
        {"process",
         "process-page.lua",
         "Error processing page: ",
         {"[printer /main.php state=yes", "[automate /main.php]", "[intercept GET /main.php]<pre><html>"},
         {"[process"}},
        {"intercept",
         "intercept.lua",
         "intercept.lua error: ",
         {"[printer /error state=yes", "</pre>{No page loaded.}"},
         {"[automate", "[intercept", "[process", "<html>"}},
        {"automate",
         "automate.lua",
         "automate.lua error: ",
         {"[printer /main.php state=yes", "[intercept GET /main.php][process /main.php"},
         {"[automate"}},
        {"printer",
         "printer.lua",
         "",
         {"[automate /main.php][intercept GET /main.php][process /main.php"},
         {"[printer"}},
    };
    proxy.start();
    for (const Case& c : cases) {
        const std::string error =
            "error running code (scripts/" + c.file + "):\n" + c.file + " failing on purpose\n\nstack traceback:\n";
        {
            FailingScript failing(proxy.work.path(), c.kind);
            ProxyAnswer answer = proxy.request("/main.php", "abc123");
            EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ") << c.kind;
            EXPECT_THAT(answer.body, HasSubstr("<pre style=\"color: red\">" + c.file + " error: " + error)) << c.kind;
            for (const std::string& mark : c.marks) EXPECT_THAT(answer.body, HasSubstr(mark)) << c.kind;
            for (const std::string& mark : c.absent) EXPECT_THAT(answer.body, Not(HasSubstr(mark))) << c.kind;
            settledCounts(proxy.standin);
            const std::string output = proxy.output();
            if (!c.printedLabel.empty()) {
                EXPECT_THAT(output, HasSubstr("\n" + c.printedLabel + error)) << c.kind;
            }
        }
        ProxyAnswer next = proxy.request("/main.php", "abc123");
        EXPECT_EQ(next.statusLine, "HTTP/1.1 200 ") << c.kind;
        EXPECT_TRUE(next.body.starts_with("[printer /main.php state=yes")) << c.kind << ": " << next.body;
        EXPECT_THAT(next.body, Not(HasSubstr("error: "))) << c.kind;
        settledCounts(proxy.standin);
    }
    EXPECT_THAT(proxy.output(), Not(HasSubstr("\nprinter.lua error: ")));
}

TEST_F(PageRoadEndToEnd, AFailingHandlerAnswers500AndTheNextPageIsServed) {
    const std::string errorHead =
        "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nError:\n\n";
    const std::string printer = proxy.work.file("scripts/printer.lua");
    struct Case {
        std::string what;
        std::function<void()> breakIt;
        std::string target;
        std::optional<std::string> body;
        std::string error;  // a part of the text after the head
        std::function<void()> mendIt;
    };
    const std::vector<Case> cases = {
        {"a missing printer script", [&] { std::filesystem::rename(printer, printer + ".away"); }, "/main.php",
         std::nullopt, "cannot open scripts/printer.lua", [&] { std::filesystem::rename(printer + ".away", printer); }},
        // With the scripts, the failed fetch would be intercept.lua's failure and a red box.
        {"a failed fetch without the scripts",
         [&] {
             proxy.writeState("char-Testchar.state", {{"run automation scripts", "no"}});
         },
         "/scenario/drop", std::nullopt, "end of file", [&] { proxy.writeState("char-Testchar.state", {}); }},
    };
    proxy.start();
    for (const Case& c : cases) {
        c.breakIt();
        std::string head = std::string(c.body ? "POST " : "GET ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           "Cookie: PHPSESSID=abc123\r\n";
        if (c.body) head += "Content-Length: " + std::to_string(c.body->size()) + "\r\n";
        const std::string answer = proxy.exchange(head + "\r\n" + c.body.value_or(""));
        EXPECT_TRUE(answer.starts_with(errorHead)) << c.what << ": " << answer;
        EXPECT_THAT(answer.substr(std::min(answer.size(), errorHead.size())), HasSubstr(c.error)) << c.what;
        c.mendIt();
        ProxyAnswer next = proxy.request("/main.php", "abc123");
        EXPECT_EQ(next.statusLine, "HTTP/1.1 200 ") << c.what;
        EXPECT_TRUE(next.body.starts_with("[printer /main.php state=yes")) << c.what << ": " << next.body;
        settledCounts(proxy.standin);
    }
}

TEST_F(PageRoadEndToEnd, ALoggedOutSessionStillGetsItsPagesWhileTheStatusFails) {
    proxy.start();
    EXPECT_TRUE(proxy.request("/main.php", "abc123").body.starts_with(marked("/main.php", "/main.php", 1)));
    settledCounts(proxy.standin);
    proxy.standin.setSession({{"id", "abc123"}, {"loggedin", false}});

    // The state still comes from its files; the game sends the page on to its login page, and
    // the status after it fails in the background only.
    ProxyAnswer answer = proxy.request("/main.php", "abc123");
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ");
    EXPECT_TRUE(answer.body.starts_with("[printer /login.php state=yes visits=2][automate /login.php]"))
        << answer.body.substr(0, 300);
    std::string output;
    EXPECT_TRUE(eventually([&] {
        output = proxy.output();
        return Value(output, HasSubstr("status retrieval connection error: Not logged in\n")) &&
               Value(output, HasSubstr("processpage logging error: Not logged in\n"));
    })) << output;

    // Now the status before the state cannot be had, so there is no state.
    answer = proxy.request("/main.php", "abc123");
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ");
    EXPECT_TRUE(answer.body.starts_with("[printer /login.php state=no visits=-][process /login.php"))
        << answer.body.substr(0, 300);
    EXPECT_TRUE(eventually([&] {
        return Value(output = proxy.output(), HasSubstr("loadstate exception: Not logged in\n"));
    })) << output;
}

// A parameter whose name holds "password" in any case, and a login's "response", reaches the
// game but no log, record or printed line; "response" elsewhere is an ordinary parameter.
TEST_F(PageRoadEndToEnd, NoSecretReachesTheLogs) {
    struct Case {
        std::string path;
        std::string name;
        bool secret;
        bool recorded;  // whether the form's POST gets a pageloads row (a refused login gets none)
    };
    const std::vector<Case> cases = {
        {"/craft.php", "password", true, true},  {"/craft.php", "newpassword", true, true},
        {"/craft.php", "Password", true, true},  {"/craft.php", "password[]", true, true},
        {"/login.php", "response", true, false}, {"/choice.php", "response", false, true},
    };
    proxy.start();
    auto formValue = [](size_t i) { return "s3cretForm" + std::string(1, static_cast<char>('A' + i)); };
    auto queryValue = [](size_t i) { return "s3cretQuery" + std::string(1, static_cast<char>('A' + i)); };
    size_t rowsExpected = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.path + " " + c.name);
        const std::string name = formEscape(c.name);
        EXPECT_EQ(proxy.request(c.path, "abc123", "a=1&" + name + "=" + formValue(i)).statusLine, "HTTP/1.1 200 ");
        EXPECT_EQ(proxy.request(c.path + "?b=2&" + name + "=" + queryValue(i), "abc123").statusLine, "HTTP/1.1 200 ");
        rowsExpected += c.recorded ? 2 : 1;
    }
    ASSERT_EQ(proxy.request("/main.php?last=1", "abc123").statusLine, "HTTP/1.1 200 ");
    settledCounts(proxy.standin);
    const std::vector<DbRow> rows = pageloads(rowsExpected + 1);
    ASSERT_EQ(rows.size(), rowsExpected + 1);
    const std::vector<std::string> lines = detailedLog(rowsExpected + 1);
    ASSERT_EQ(lines.size(), rowsExpected + 1);
    textLog("timing-log.txt", "** total to create response: /main.php?last=1");

    // Everything the proxy wrote but the game's pages, whose echo of the request is the game's,
    // and the states, where the marking scripts keep the query they were given.
    std::string written = proxy.output();
    for (const char* log : {"debug-log.txt", "timing-log.txt", "http-log.txt", "files-downloaded.txt", "lua-log.txt"})
        written += slurp(proxy.work.file(log));
    for (const DbRow& row : rows)
        for (size_t column : {0, 1, 2, 5, 6, 7, 8}) written += row[column].value_or("");
    for (const std::string& line : lines) {
        const size_t sessionId = line.find("(\"session id\",");
        written +=
            line.substr(0, line.find("(\"state\",")) + line.substr(sessionId, line.find("(\"page text\",") - sessionId);
    }

    // The rows of the pages, in whatever order their records were made.
    std::vector<std::pair<std::string, std::optional<std::string>>> expected = {{"/main.php?last=1", std::nullopt}};
    std::vector<std::string> relayed;
    for (const nlohmann::json& entry : proxy.standin.journal())
        relayed.push_back(entry["target"].get<std::string>() + " " + entry["body"].get<std::string>());
    auto wasRelayed = [&](const std::string& part) {
        return std::any_of(relayed.begin(), relayed.end(),
                           [&](const std::string& r) { return Value(r, HasSubstr(part)); });
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.path + " " + c.name);
        const Matcher<const std::string&> form = HasSubstr(formValue(i)), query = HasSubstr(queryValue(i));
        EXPECT_THAT(written, c.secret ? Not(form) : form);
        EXPECT_THAT(written, c.secret ? Not(query) : query);
        const std::string name = formEscape(c.name);
        expected.emplace_back(c.path + "?b=2&" + name + "=" + (c.secret ? "" : queryValue(i)), std::nullopt);
        EXPECT_TRUE(wasRelayed(name + "=" + queryValue(i)));
        if (!c.recorded) continue;
        expected.emplace_back(
            c.path, c.secret ? "[(\"a\",\"1\")]"
                             : "[(\"a\",\"1\"),(" + printValue(c.name) + "," + printValue(formValue(i)) + ")]");
        EXPECT_TRUE(wasRelayed(name + "=" + formValue(i)));
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> recorded;
    for (const DbRow& row : rows) recorded.emplace_back(row[6].value_or(""), row[7]);
    std::sort(expected.begin(), expected.end());
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, expected);
}

// A HEAD is answered as a GET of the page would be, without the body.
TEST_F(PageRoadEndToEnd, AHeadRequestGetsTheHeadAlone) {
    proxy.start();
    struct Case {
        std::string target;
        std::string head;
    };
    for (const Case& c : std::vector<Case>{
             {"/main.php",
              "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"},
             {"/custom-settings?pwd=" + md5Hex("abc123") + "&action=x",
              "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"},
         }) {
        const std::string request =
            "HEAD " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=abc123\r\n\r\n";
        EXPECT_EQ(proxy.exchange(request), c.head) << c.target;
        // The same as a GET has the body.
        EXPECT_FALSE(proxy.request(c.target, "abc123").body.empty()) << c.target;
    }
    settledCounts(proxy.standin);
}

TEST_F(PageRoadEndToEnd, TheStateOutlivesTheProcess) {
    proxy.start();
    for (int visit = 1; visit <= 2; ++visit)
        EXPECT_TRUE(proxy.request("/main.php", "abc123").body.starts_with(marked("/main.php", "/main.php", visit)));
    settledCounts(proxy.standin);
    proxy.kill();
    proxy.start();
    EXPECT_TRUE(proxy.request("/main.php", "abc123").body.starts_with(marked("/main.php", "/main.php", 3)));
    settledCounts(proxy.standin);
    // The session's state came from its files: the game was not asked for the character again.
    for (const nlohmann::json& entry : proxy.standin.journal()) EXPECT_NE(entry["target"], "/charpane.php");
}

// A state file edited while the proxy runs, in place and with its old modification time put
// back, is what the next page reads.
TEST_F(PageRoadEndToEnd, AStateFileEditedBetweenPagesIsReadAnew) {
    proxy.start();
    EXPECT_TRUE(proxy.request("/main.php", "abc123").body.starts_with(marked("/main.php", "/main.php", 1)));
    const std::string file = proxy.data.path() + "state/ascension-Testchar-13.state";
    const std::string before = slurp(file);
    const size_t visits = before.find("(\"visits\",\"1\")");
    ASSERT_NE(visits, std::string::npos) << before;
    std::string edited = before;
    edited[visits + std::string("(\"visits\",\"").size()] = '7';
    const auto modified = std::filesystem::last_write_time(file);
    std::ofstream(file, std::ios::binary) << edited;
    std::filesystem::last_write_time(file, modified);
    EXPECT_TRUE(proxy.request("/main.php", "abc123").body.starts_with(marked("/main.php", "/main.php", 8)));
}

TEST_F(PageRoadEndToEnd, TheShippedScriptsPassPagesThroughUnchanged) {
    for (const auto& script : std::filesystem::directory_iterator(std::string(QUELVANE_SOURCE_DIR) + "/scripts"))
        std::filesystem::copy_file(script.path(), proxy.work.file("scripts/" + script.path().filename().string()),
                                   std::filesystem::copy_options::overwrite_existing);
    proxy.start();
    struct Case {
        std::string target;
        std::optional<std::string> body;
    };
    // A page of every kind of byte, NUL and those above 127 among them.
    const std::string body = std::string("<p>caf\xe9 \x00\x01\xff\"quoted\" \\ ", 20) + "</p>";
    std::string raw = "/scenario/raw?bytes=";
    for (unsigned char byte : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
        raw += "%" + std::string(1, "0123456789ABCDEF"[byte >> 4]) + "0123456789ABCDEF"[byte & 15];
    for (const Case& c : std::vector<Case>{{"/main.php", std::nullopt},
                                           {"/inventory.php?which=2&b=x+y", std::nullopt},
                                           {"/craft.php", "mode=cook&a=1&b=%26"},
                                           {raw, std::nullopt}}) {
        std::string head = std::string(c.body ? "POST " : "GET ") + c.target +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=abc123\r\n";
        if (c.body) head += "Content-Length: " + std::to_string(c.body->size()) + "\r\n";
        const std::string direct =
            parseAnswer(rawExchange(proxy.standin.port(), head + "Connection: close\r\n\r\n" + c.body.value_or("")))
                .body;
        ProxyAnswer answer = proxy.request(c.target, "abc123", c.body);
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ") << c.target;
        EXPECT_EQ(answer.body, direct) << c.target;
        if (c.target == raw) {
            EXPECT_EQ(direct, body);
        }
        settledCounts(proxy.standin);
    }
}

}  // namespace
}  // namespace quelvane
