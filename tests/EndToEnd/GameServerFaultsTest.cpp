// The proxy's page road against a game server that misbehaves: answers that never end, a
// server that trickles or falls silent, one that drops the connection's SYNs. Each fails the
// page with the 500 answer within its limit, closes the game-server connection, and leaves the
// proxy small and serving. The proxy runs with its time limits shortened (tests/harness/).
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ProcFs.h"
#include "support/ProxyUnderTest.h"

namespace quelvane {
namespace {

using testing::HasSubstr;

using namespace std::chrono_literals;

// The proxy with connect, silence and answer limits of 500, 1000 and 1500 ms (or `answerMs`). The
// sanitizer's quarantine of freed memory is kept small, so that what is measured is the proxy's own.
void shortenLimits(ProxyUnderTest& proxy, const std::string& answerMs = "1500") {
    installMarkingScripts(proxy.work.path());
    proxy.command = {QUELVANE_BINARY_DIR "/tests/quelvane_short_limits", "500", "1000", answerMs};
    const char* asan = std::getenv("ASAN_OPTIONS");
    proxy.extraEnv.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=16");
}

std::string endless(const std::string& head, const std::string& piece) {
    return "/scenario/endless?head=" + formEscape(head) + "&piece=" + formEscape(piece);
}

struct Fault {
    std::string name;
    std::string target;
    std::string failure;  // in the 500 answer
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds within;
    bool serverSeesTheClose = true;  // a server asleep does not notice it
};

// "def456" has no sessions row: no state, no scripts, the page straight through.
ProxyAnswer timedRequest(const ProxyUnderTest& proxy, const std::string& target, std::chrono::milliseconds& took) {
    const auto start = std::chrono::steady_clock::now();
    ProxyAnswer answer = proxy.request(target, "def456");
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return answer;
}

// The answers that pass a size limit, and the other faults, which each fail within its own time.
std::vector<Fault> sizeFaults() {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string limit64MiB = "longer than the limit of 67108864 bytes";
    // Reading 64 MiB takes its time under a sanitizer on a busy machine: the bound is that it ends.
    return {
        {"an endless status line", endless("HTTP/1.1 200 ", "a"), "a line longer than the limit of 65536 bytes", 0ms,
         30s},
        {"endless header lines", endless(ok, "X-Header: a value\r\n"),
         "the answer head longer than the limit of 65536 bytes", 0ms, 30s},
        {"endless chunks",
         endless(ok + "Transfer-Encoding: chunked\r\n\r\n", "1000\r\n" + std::string(4096, 'x') + "\r\n"),
         "a chunked body " + limit64MiB, 0ms, 30s},
        {"a body of 100 MB", endless(ok + "Content-Length: 100000000\r\n\r\n", "x"), "a body " + limit64MiB, 0ms, 30s},
        {"an endless body without length", endless(ok + "\r\n", "x"), "a body " + limit64MiB, 0ms, 30s},
        {"endless interim answers", endless("", "HTTP/1.1 100 Continue\r\n\r\n"), "more than 16 interim (1xx) answers",
         0ms, 30s},
    };
}

std::vector<Fault> timeAndFramingFaults() {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    return {
        {"a silent server", "/scenario/silent?s=30", "no byte received for 1000 ms", 1000ms, 3s, false},
        {"a trickling server", "/scenario/trickle?ms=200",
         "page fetch: the page with its redirects was not complete within 1500 ms", 1500ms, 3500ms},
        {"a chunk size that is no number",
         "/scenario/raw?bytes=" + formEscape(ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"),
         "switchResponse: a chunk-size line that is no hexadecimal size", 0ms, 5s},
        {"chunk data without its line end",
         "/scenario/raw?bytes=" + formEscape(ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n"),
         "switchResponse: chunk data not followed by CRLF", 0ms, 5s},
    };
}

// The thread checker's shadow memory is counted in the process's own; only the other builds
// measure what the proxy holds.
#ifdef QUELVANE_THREAD_CHECKED
constexpr bool residentIsTheProxysOwn = false;
#else
constexpr bool residentIsTheProxysOwn = true;
#endif

void expectEachFails(const ProxyUnderTest& proxy, const std::vector<Fault>& faults) {
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        std::chrono::milliseconds took{};
        ProxyAnswer answer = timedRequest(proxy, fault.target, took);
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 ");
        EXPECT_THAT(answer.body, HasSubstr(fault.failure));
        EXPECT_GE(took, fault.atLeast);
        EXPECT_LT(took, fault.within);
        if (residentIsTheProxysOwn) {
            EXPECT_LT(residentMiB(proxy.pid()), 200u);
        }

        // The connection that carried the page is closed.
        std::optional<int> carried;
        for (const nlohmann::json& entry : proxy.standin.journal())
            if (entry["target"] == fault.target) carried = entry["connection"].get<int>();
        ASSERT_TRUE(carried);
        if (!fault.serverSeesTheClose) continue;
        EXPECT_TRUE(eventually(
            [&] {
                for (const nlohmann::json& connection : proxy.standin.connections())
                    if (connection["id"] == *carried) return !connection["closed"].is_null();
                return false;
            },
            3s));
    }
    ProxyAnswer after = proxy.request("/main.php", "def456");
    EXPECT_EQ(after.statusLine, "HTTP/1.1 200 ") << after.body;
}

// A size limit is met before the time limit (here a minute), however long the reading takes.
TEST(GameServerFaults, EachAnswerPastASizeLimitFailsThePageAndTheProxyStaysSmall) {
    ProxyUnderTest proxy;
    shortenLimits(proxy, "60000");
    proxy.start();
    expectEachFails(proxy, sizeFaults());
}

TEST(GameServerFaults, EachSlowOrMisframedAnswerFailsThePageWithinItsLimit) {
    ProxyUnderTest proxy;
    shortenLimits(proxy);
    proxy.start();
    expectEachFails(proxy, timeAndFramingFaults());
}

TEST(GameServerFaults, AServerThatDropsTheSynsFailsThePageAtTheConnectLimit) {
    loopback::FullListener full;
    ProxyUnderTest proxy;
    shortenLimits(proxy);
    proxy.gameUrl = "http://127.0.0.1:" + std::to_string(full.port) + "/";
    proxy.start();
    std::chrono::milliseconds took{};
    ProxyAnswer answer = timedRequest(proxy, "/main.php", took);
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 500 ");
    EXPECT_THAT(answer.body, HasSubstr("no connection within 500 ms"));
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 4s);
    EXPECT_THAT(proxy.output(), HasSubstr("connection error: openTCPConnection: connect to 127.0.0.1:"));
}

// Each read before the page road keeps within its own limits, but together they take no longer
// than one: then the page goes on without state, and the road's own reads are not cut short.
TEST(GameServerFaults, TheReadsBeforeThePageRoadShareOneDeadline) {
    ProxyUnderTest proxy;
    shortenLimits(proxy);
    proxy.recordLogin("abc123", "Testchar", 13);
    proxy.start();
    proxy.standin.setConfig({{"delays", {{"/api.php", 600}, {"/charpane.php", 600}}}});
    const auto start = std::chrono::steady_clock::now();
    ProxyAnswer answer = proxy.request("/main.php", "abc123");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ") << answer.body;
    EXPECT_THAT(answer.body, HasSubstr("<p>Testchar</p>"));
    EXPECT_THAT(proxy.output(), HasSubstr("loadstate exception: proxy handler: reading the status and the state was "
                                          "not complete within 1500 ms"));
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 4s);
}

}  // namespace
}  // namespace quelvane
