// A real browser plays through the proxy: headless Chromium gets the session cookie from a
// stand-in page on 127.0.0.1 (cookies ignore ports), is sent on to the proxy's game page, and
// dumps the page it shows.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "EndToEnd/ProxyUnderTest.h"

namespace quelvane {
namespace {

std::optional<std::string> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + program;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

TEST(BrowserEndToEnd, ChromiumShowsThePrintedGamePage) {
    const std::optional<std::string> chromium = onPath("chromium");
    if (!chromium) GTEST_SKIP() << "chromium is not on PATH";

    ProxyUnderTest proxy;
    installMarkingScripts(proxy.work.path());
    proxy.recordLogin("abc123", "Testchar", 13);
    proxy.start();

    TempDir browser;
    const std::string game = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/main.php";
    std::vector<std::string> command = {
        *chromium,
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + browser.file("profile"),
        "--dump-dom",
        proxy.standin.baseUrl() + "scenario/setcookie?cookie=PHPSESSID%3Dabc123%3B%20path%3D%2F&location=" + game};
    if (::geteuid() == 0) command.insert(command.begin() + 1, "--no-sandbox");
    // The browser's chatter on standard error goes to a file, shown when the test fails.
    const std::string chatter = browser.file("stderr.txt");
    command.insert(command.begin(), {"sh", "-c", "exec \"$@\" 2>\"$0\"", chatter});
    ChildProcess run(command, browser.path(), {});
    std::string dom;
    try {
        dom = run.readToEnd(std::chrono::seconds(40));
    } catch (const std::runtime_error& e) {
        FAIL() << e.what() << "\nbrowser's standard error:\n" << slurp(chatter);
    }
    EXPECT_TRUE(dom.find("[printer /main.php state=yes visits=1][automate /main.php][intercept GET /main.php]") !=
                std::string::npos)
        << dom << "\nbrowser's standard error:\n"
        << slurp(chatter);
    EXPECT_NE(dom.find("<p>Testchar</p>"), std::string::npos);
    settledCounts(proxy.standin);
}

}  // namespace
}  // namespace quelvane
