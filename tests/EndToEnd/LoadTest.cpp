// Many browsers on a few sessions through the page road for a while: every page is answered, and
// afterwards the proxy holds what it held at the start plus what the live session entries and
// their characters' databases hold, so no connection, thread or file of a page stays behind.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ProxyUnderTest.h"
#include "Threads.h"

namespace quelvane {
namespace {

using namespace std::chrono_literals;

// 60 seconds with QUELVANE_LOAD_SECONDS=60; a shorter run by default keeps the suite quick.
std::chrono::seconds loadDuration() {
    const char* setting = std::getenv("QUELVANE_LOAD_SECONDS");
    return std::chrono::seconds(setting ? std::stoi(setting) : 15);
}

TEST(Load, TwoHundredBrowsersOnFourSessionsLeaveNothingBehind) {
    ProxyUnderTest proxy;
    installMarkingScripts(proxy.work.path());
    const std::vector<std::pair<std::string, std::string>> sessions = {
        {"abc123", "Testchar"}, {"def456", "Otherchar"}, {"load3", "Thirdchar"}, {"load4", "Fourthchar"}};
    proxy.recordSessions(sessions);
    proxy.start();
    const Holdings start = holdingsOf(proxy.pid());

    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    const auto deadline = std::chrono::steady_clock::now() + loadDuration();
    std::vector<std::thread> browsers;
    for (int n = 0; n < 200; ++n)
        browsers.emplace_back([&, id = sessions[n % sessions.size()].first, n] {
            for (int page = 0; std::chrono::steady_clock::now() < deadline; ++page) {
                try {
                    const std::string target = "/inventory.php?which=" + std::to_string((n + page) % 3 + 1);
                    ++(proxy.request(target, id).statusLine == "HTTP/1.1 200 " ? answered : failed);
                } catch (const std::exception&) {
                    ++failed;
                }
            }
        });
    for (std::thread& browser : browsers) browser.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(answered, 200);

    // The task threads end once idle. Pools older than a minute are swept of their sockets.
    const bool poolsSwept = loadDuration() > 50s;
    Holdings end;
    Holdings expected;
    eventually(
        [&] {
            end = holdingsOf(proxy.pid());
            expected = withLiveEntries(start, sessions.size(), end);
            return poolsSwept ? end.threads == expected.threads && end.taskThreads == 0 : end == expected;
        },
        taskThreadKeepalive + 20s);
    EXPECT_EQ(end.databases - start.databases, 2 * sessions.size()) << "a state and a page-load database each";
    EXPECT_EQ(end.threads, expected.threads) << describe(end) << "; expected " << describe(expected);
    EXPECT_EQ(end.otherFiles, expected.otherFiles) << describe(end) << "; expected " << describe(expected);
    EXPECT_EQ(end.taskThreads, 0u) << describe(end);
    EXPECT_LE(end.textLogs, 5u) << "the five text logs at most; " << describe(end);
    if (poolsSwept)
        EXPECT_LE(end.sockets, expected.sockets) << describe(end);
    else
        EXPECT_EQ(end.sockets, expected.sockets) << describe(end) << "; expected " << describe(expected);
}

}  // namespace
}  // namespace quelvane
