// What a browser sends that the proxy must not carry out or keep: requests cut short, framed
// wrongly or too large are read failures that reach no game server, and a password in a query string reaches
// no log or record the proxy writes of the page.
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ProcFs.h"
#include "support/ProxyUnderTest.h"
#include "support/RawConnection.h"

namespace quelvane {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::Value;

TEST(BrowserInput, RequestsCutShortMisframedOrTooLargeReachNoGameServer) {
    ProxyUnderTest proxy;
    installMarkingScripts(proxy.work.path());
    proxy.start();
    const std::string head = "POST /inv_use.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=def456\r\n";
    const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name;
        std::string bytes;
        std::string printed;
    };
    for (const Case& c : std::vector<Case>{
             {"a cut head", head + "Content-Length: 5\r\n", "the connection ended inside the request head"},
             {"a body short of its length", head + "Content-Length: 20\r\n\r\nwhich=1", "after 7 of 20 body bytes"},
             {"a chunked body without its last chunk", chunked + "7\r\nwhich=1\r\n", "inside a chunked body"},
             {"a chunk size that is no number", chunked + "zz\r\nwhich=1\r\n0\r\n\r\n",
              "a chunk-size line that is no hexadecimal size"},
             {"chunk data without its line end", chunked + "7\r\nwhich=1XY0\r\n\r\n",
              "chunk data not followed by CRLF"},
             {"a body of 20 MB", head + "Content-Length: 20000000\r\n\r\n" + std::string(20'000'000, 'x'),
              "a body longer than the limit of 8388608 bytes"},
             {"a chunked body of 20 MB", chunked + "1312D00\r\n" + std::string(20'000'000, 'x') + "\r\n0\r\n\r\n",
              "a chunked body longer than the limit of 8388608 bytes"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rawExchange(proxy.port(), c.bytes, std::chrono::seconds(5), SendingSide::ended), "") << "no answer";
        EXPECT_TRUE(eventually([&] { return Value(proxy.output(), HasSubstr(c.printed)); })) << proxy.output();
    }
    EXPECT_THAT(proxy.output(), HasSubstr("recverror ErrorMisc \"receiveHTTP: "));
    for (const nlohmann::json& entry : proxy.standin.journal())
        EXPECT_NE(entry["target"], "/inv_use.php") << "relayed: " << entry["body"];
    EXPECT_LT(residentMiB(proxy.pid()), 200u);
    EXPECT_EQ(proxy.request("/main.php", "def456").statusLine, "HTTP/1.1 200 ");
}

// Scripts that pass the page on as it is: nothing of the query lands in the state.
void installPlainScripts(const std::string& dir) {
    std::filesystem::create_directories(dir + "scripts");
    std::ofstream(dir + "scripts/intercept.lua")
        << "return submit_page('GET', requestpath, assert(loadstring(parse_table_string(params)))())\n";
    for (const char* name : {"automate.lua", "process-page.lua", "printer.lua"})
        std::ofstream(dir + "scripts/" + name) << "return text\n";
}

TEST(BrowserInput, APasswordInTheQueryReachesNoLogOrRecordOfThePage) {
    ProxyUnderTest proxy;
    installPlainScripts(proxy.work.path());
    proxy.recordLogin("abc123", "Testchar", 13);
    proxy.start();
    ASSERT_EQ(proxy.request("/main.php?password=hunter2&x=1", "abc123").statusLine, "HTTP/1.1 200 ");
    settledCounts(proxy.standin);

    const std::string rows = proxy.data.path() + "logs/raw/Testchar-13.ascension-log.sqlite3";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(rows); })) << proxy.output();
    std::vector<DbRow> loads;
    eventually([&] {
        Database db(rows);
        loads = dbQuery(db, "SELECT requestedurl, retrievedurl FROM pageloads;");
        return !loads.empty();
    });
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0][0], "/main.php?password=&x=1");
    EXPECT_EQ(loads[0][1], proxy.standin.baseUrl() + "main.php?password=&x=1");

    // The log writer appends the detailed line apart from the row.
    std::string detailed;
    EXPECT_TRUE(eventually([&] {
        return (detailed = slurp(proxy.data.path() + "logs/detailed/Testchar-13-detailed.txt")).ends_with("\n");
    }));
    // (The page itself, which the stand-in makes from the query, holds it as the game sent it.)
    EXPECT_THAT(detailed, HasSubstr("(\"requested url\",\"/main.php?password=&x=1\")"));
    EXPECT_THAT(detailed, HasSubstr("(\"retrieved url\",\"" + proxy.standin.baseUrl() + "main.php?password=&x=1\")"));
    ASSERT_TRUE(
        eventually([&] { return Value(slurp(proxy.work.file("timing-log.txt")), HasSubstr("log turn data: ")); }));
    for (const char* file : {"debug-log.txt", "timing-log.txt", "http-log.txt", "lua-log.txt", "files-downloaded.txt"})
        EXPECT_THAT(slurp(proxy.work.file(file)), Not(HasSubstr("hunter2"))) << file;
    // The game server got the request as the browser sent it.
    bool relayed = false;
    for (const nlohmann::json& entry : proxy.standin.journal())
        relayed = relayed || entry["target"] == "/main.php?password=hunter2&x=1";
    EXPECT_TRUE(relayed);
}

}  // namespace
}  // namespace quelvane
