// A player's script that would crash the process or exhaust its memory fails as any script
// does, with the message box in the page, and the proxy serves the next page.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EndToEnd/ProxyUnderTest.h"

namespace quelvane {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
        EXPECT_TRUE(contains(hostile.body, "error running code (scripts/process-page.lua):")) << hostile.body;
        EXPECT_TRUE(contains(hostile.body, failure)) << hostile.body;
        ProxyAnswer next = proxy.request("/main.php", "def456");
        EXPECT_EQ(next.statusLine, "HTTP/1.1 200 ");
        EXPECT_FALSE(contains(next.body, "error running code")) << next.body.substr(0, 300);
    }
}

}  // namespace
}  // namespace quelvane
