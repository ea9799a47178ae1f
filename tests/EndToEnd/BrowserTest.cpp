// A real browser plays through the proxy: headless Chromium gets the session cookie from a
// stand-in page on 127.0.0.1 (cookies ignore ports), is sent on to the proxy's game page, and
// dumps the page it shows; and, driven by playwright-core, it logs in by the game's hash form,
// plays a page and logs out.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "EndToEnd/BrowserTools.h"
#include "support/ProxyUnderTest.h"

namespace quelvane {
namespace {

// The command's standard output once it ends; its standard error goes to a file, shown when it
// fails, ends otherwise than with status 0, or shows nothing.
std::string runBrowser(std::vector<std::string> command, const TempDir& dir, std::chrono::seconds limit) {
    const std::string chatter = dir.file("stderr.txt");
    command.insert(command.begin(), {"sh", "-c", "exec \"$@\" 2>\"$0\"", chatter});
    ChildProcess run(command, dir.path(), {});
    std::string shown;
    std::optional<int> status;
    try {
        shown = run.readToEnd(limit);
        status = run.waitForExit(limit);
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << e.what() << "\nbrowser's standard error:\n" << slurp(chatter);
        return "";
    }
    if (status != 0 || shown.empty())
        ADD_FAILURE() << "the browser ended with wait status " << status.value_or(-1) << " and showed " << shown.size()
                      << " bytes; its standard error:\n"
                      << slurp(chatter);
    return shown;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The DOM of the proxy's page at `path` as headless Chromium shows it, once the stand-in has
// given it the session's cookie.
std::string dumpDom(const std::string& chromium, const ProxyUnderTest& proxy, const std::string& path) {
    TempDir browser;
    const std::string page = "http://127.0.0.1:" + std::to_string(proxy.port()) + path;
    std::vector<std::string> command = {
        chromium,
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + browser.file("profile"),
        "--dump-dom",
        proxy.standin.baseUrl() +
            "scenario/setcookie?cookie=PHPSESSID%3Dabc123%3B%20path%3D%2F&location=" + formEscape(page)};
    if (::geteuid() == 0) command.insert(command.begin() + 1, "--no-sandbox");
    return runBrowser(command, browser, std::chrono::seconds(40));
}

// The proxy with the marking scripts, started for the stand-in's session "abc123" of Testchar.
void startWithTestchar(ProxyUnderTest& proxy) {
    installMarkingScripts(proxy.work.path());
    proxy.recordLogin("abc123", "Testchar", 13);
    proxy.start();
}

TEST(BrowserEndToEnd, ChromiumShowsThePrintedGamePage) {
    const BrowserTools tools;
    QUELVANE_NEEDS_BROWSER_TOOLS(tools, false);

    ProxyUnderTest proxy;
    startWithTestchar(proxy);

    const std::string dom = dumpDom(*tools.chromium, proxy, "/main.php");
    EXPECT_TRUE(contains(dom, "[printer /main.php state=yes visits=1][automate /main.php][intercept GET /main.php]"))
        << dom;
    EXPECT_TRUE(contains(dom, "<p>Testchar</p>"));
    settledCounts(proxy.standin);
}

// Two turns in a zone whose name holds markup, the count of each seen by the page after it (the
// character pane's fetch brings the next status): the log list links the log, whose summary
// shows the name as text.
TEST(BrowserEndToEnd, ChromiumShowsTheLogListAndALogsSummaryAsText) {
    const BrowserTools tools;
    QUELVANE_NEEDS_BROWSER_TOOLS(tools, false);

    ProxyUnderTest proxy;
    startWithTestchar(proxy);
    proxy.standin.setSession(
        {{"id", "abc123"},
         {"lastadv", {{"id", "15"}, {"name", "The <i>Spooky</i> Forest"}, {"link", "adventure.php?snarfblat=15"}}}});
    for (int turns : {346, 347}) {
        proxy.request("/adventure.php?snarfblat=15", "abc123");
        settledCounts(proxy.standin);
        proxy.standin.setSession({{"id", "abc123"}, {"turnsthisrun", turns}});
        proxy.request("/charpane.php", "abc123");
        settledCounts(proxy.standin);
    }
    proxy.request("/main.php", "abc123");
    settledCounts(proxy.standin);
    const std::string log = proxy.data.path() + "logs/detailed/Testchar-13-detailed.txt";
    EXPECT_TRUE(eventually([&] {
        size_t lines = 0;
        for (char c : slurp(log)) lines += c == '\n' ? 1 : 0;
        return lines == 5;
    }));

    const std::string list = dumpDom(*tools.chromium, proxy, "/custom-logs");
    EXPECT_TRUE(contains(list, "<td>Testchar</td><td><a href=\"custom-logs?which=Testchar-13\">13</a></td>")) << list;
    const std::string summary = dumpDom(*tools.chromium, proxy, "/custom-logs?which=Testchar-13");
    EXPECT_TRUE(contains(summary, "<pre>[346-347] The &lt;i&gt;Spooky&lt;/i&gt; Forest</pre>")) << summary;
    EXPECT_FALSE(contains(summary, "<i>")) << summary;
}

TEST(BrowserEndToEnd, ChromiumLogsInByTheHashFormPlaysAPageAndLogsOut) {
    const BrowserTools tools;
    QUELVANE_NEEDS_BROWSER_TOOLS(tools, true);

    ProxyUnderTest proxy;
    installMarkingScripts(proxy.work.path());
    proxy.start();
    const std::string site = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/";
    TempDir browser;
    const std::string shown =
        runBrowser({*tools.node, tools.driver + "login.js", *tools.chromium, site, "Testchar", "secret"}, browser,
                   std::chrono::seconds(60));
    if (shown.empty()) return;
    const nlohmann::json seen = nlohmann::json::parse(shown);

    // The proxy's address shows the game's login page, which the browser's own script answers.
    const std::string loginPage = seen["loginPage"];
    EXPECT_TRUE(contains(loginPage, "[printer /login.php state=no visits=-]")) << loginPage;
    EXPECT_TRUE(contains(loginPage, "name=\"challenge\"")) << loginPage;
    EXPECT_EQ(seen["gameUrl"], site + "game.php");
    EXPECT_TRUE(contains(seen["game"], "[printer /game.php state=yes visits=1]")) << seen["game"];
    EXPECT_TRUE(contains(seen["main"], "[printer /main.php state=yes visits=2]")) << seen["main"];
    EXPECT_TRUE(contains(seen["main"], "<p>Testchar</p>"));
    // Logged out, the browser is back on the login page; the settings went to the game first.
    EXPECT_TRUE(contains(seen["logout"], "[printer /login.php state=yes")) << seen["logout"];
    EXPECT_TRUE(contains(proxy.output(), "Logging in as Testchar (ascension 13)\n"));
    EXPECT_TRUE(contains(proxy.output(), "stored settings on server ("));
    const nlohmann::json sessions = proxy.standin.sessions();
    EXPECT_TRUE(contains(sessions["abc123"]["actionbar"], "\"quelvane state\""));
    for (const auto& [id, session] : sessions.items()) {
        if (id != "abc123" && session["character"] == "Testchar") {
            EXPECT_FALSE(session["loggedin"].get<bool>()) << id;
        }
    }
}

}  // namespace
}  // namespace quelvane
