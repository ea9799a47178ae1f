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

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EndToEnd/BrowserTools.h"
#include "support/ProxyUnderTest.h"

namespace quelvane {
namespace {

using testing::HasSubstr;
using testing::Not;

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
    EXPECT_THAT(dom, HasSubstr("[printer /main.php state=yes visits=1][automate /main.php][intercept GET /main.php]"));
    EXPECT_THAT(dom, HasSubstr("<p>Testchar</p>"));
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
    EXPECT_THAT(list, HasSubstr("<td>Testchar</td><td><a href=\"custom-logs?which=Testchar-13\">13</a></td>"));
    const std::string summary = dumpDom(*tools.chromium, proxy, "/custom-logs?which=Testchar-13");
    EXPECT_THAT(summary, HasSubstr("<pre>[346-347] The &lt;i&gt;Spooky&lt;/i&gt; Forest</pre>"));
    EXPECT_THAT(summary, Not(HasSubstr("<i>")));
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
    EXPECT_THAT(loginPage, HasSubstr("[printer /login.php state=no visits=-]"));
    EXPECT_THAT(loginPage, HasSubstr("name=\"challenge\""));
    EXPECT_EQ(seen["gameUrl"], site + "game.php");
    EXPECT_THAT(seen["game"], HasSubstr("[printer /game.php state=yes visits=1]"));
    EXPECT_THAT(seen["main"], HasSubstr("[printer /main.php state=yes visits=2]"));
    EXPECT_THAT(seen["main"], HasSubstr("<p>Testchar</p>"));
    // Logged out, the browser is back on the login page; the settings went to the game first.
    EXPECT_THAT(seen["logout"], HasSubstr("[printer /login.php state=yes"));
    EXPECT_THAT(proxy.output(), HasSubstr("Logging in as Testchar (ascension 13)\n"));
    EXPECT_THAT(proxy.output(), HasSubstr("stored settings on server ("));
    const nlohmann::json sessions = proxy.standin.sessions();
    EXPECT_THAT(sessions["abc123"]["actionbar"], HasSubstr("\"quelvane state\""));
    for (const auto& [id, session] : sessions.items()) {
        if (id != "abc123" && session["character"] == "Testchar") {
            EXPECT_FALSE(session["loggedin"].get<bool>()) << id;
        }
    }
}

}  // namespace
}  // namespace quelvane
