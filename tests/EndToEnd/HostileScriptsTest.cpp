// A player's script that would crash the process or exhaust its memory fails as any script
// does, with the message box in the page, and the proxy serves the next page; one that floods
// the output finds it cut.
#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ProxyUnderTest.h"

namespace quelvane {
namespace {

using testing::HasSubstr;
using testing::Matcher;
using testing::Not;
using testing::Value;

using namespace std::chrono_literals;

TEST(HostileScripts, FailInThePageAndTheNextPageIsServed) {
    ProxyUnderTest proxy;
    installMarkingScripts(proxy.work.path());
    std::ofstream(proxy.work.file("scripts/process-page.lua"))
        << "if path == '/pattern.php' then string.find(string.rep('a', 200000), string.rep('a?', 200000)) end\n"
           "if path == '/unpack.php' then unpack({}, -2^31, 2^31 - 1) end\n"
           "if path == '/memory.php' then local t = {} while true do t[#t + 1] = {} end end\n"
           "return text\n";
    proxy.extraEnv = {{"QUELVANE_LUA_MEMORY_MB", "64"}};
    proxy.start();
    for (const auto& [path, failure] : std::vector<std::pair<std::string, std::string>>{
             {"/pattern.php", "pattern too complex"},
             {"/unpack.php", "too many results to unpack"},
             {"/memory.php", "not enough memory"},
         }) {
        SCOPED_TRACE(path);
        // "def456" has no state: process-page.lua and printer.lua run on the page.
        ProxyAnswer hostile = proxy.request(path, "def456");
        EXPECT_EQ(hostile.statusLine, "HTTP/1.1 200 ");
        EXPECT_THAT(hostile.body, HasSubstr("error running code (scripts/process-page.lua):"));
        EXPECT_THAT(hostile.body, HasSubstr(failure));
        ProxyAnswer next = proxy.request("/main.php", "def456");
        EXPECT_EQ(next.statusLine, "HTTP/1.1 200 ");
        EXPECT_THAT(next.body, Not(HasSubstr("error running code")));
    }
}

// The longest line of a text.
size_t longestLine(const std::string& text) {
    size_t longest = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
    return longest;
}

TEST(HostileScripts, FloodsOfTextAreCutInTheOutputTheLogsAndThePage) {
    const size_t cutLine = 64 * 1024 + std::string("... [10000000 bytes]").size();
    ProxyUnderTest proxy;
    installMarkingScripts(proxy.work.path());
    std::ofstream(proxy.work.file("scripts/process-page.lua"))
        << "if path == '/print.php' then quelvane_debug_print(string.rep('p', 50000000)) end\n"
           "if path == '/error.php' then error(string.rep('e', 10000000)) end\n"
           "return text\n";
    proxy.start();
    struct Case {
        std::string path;
        std::string inPage;  // "" for a page without a box
    };
    for (const Case& c : std::vector<Case>{
             {"/print.php", ""},
             {"/error.php", std::string(1000, 'e') + "... [1000"},
         }) {
        SCOPED_TRACE(c.path);
        // The page's lines fill the pipe of the proxy's standard output: it is read meanwhile.
        std::future<ProxyAnswer> asked =
            std::async(std::launch::async, [&] { return proxy.request(c.path, "def456"); });
        while (asked.wait_for(10ms) != std::future_status::ready) (void)proxy.output();
        const ProxyAnswer answer = asked.get();
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ");
        EXPECT_LT(answer.body.size(), 200'000u);
        const Matcher<const std::string&> box = HasSubstr("process-page.lua error: ");
        EXPECT_THAT(answer.body, c.inPage.empty() ? Not(box) : box);
        EXPECT_THAT(answer.body, HasSubstr(c.inPage));
    }
    EXPECT_TRUE(eventually([&] {
        return Value(slurp(proxy.work.file("lua-log.txt")), HasSubstr("quelvane_debug_print: ppp")) &&
               Value(proxy.output(), HasSubstr("Error processing page: "));
    })) << proxy.output().substr(0, 1000);
    EXPECT_THAT(slurp(proxy.work.file("lua-log.txt")), HasSubstr("p... [500000")) << "the length of the whole line";
    EXPECT_LE(longestLine(proxy.output()), cutLine);
    for (const char* log : {"debug-log.txt", "timing-log.txt", "http-log.txt", "files-downloaded.txt", "lua-log.txt"})
        EXPECT_LE(longestLine(slurp(proxy.work.file(log))), cutLine) << log;
}

}  // namespace
}  // namespace quelvane
