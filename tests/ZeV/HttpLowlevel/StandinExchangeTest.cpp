// Both exchanges against the stand-in game server's protocol scenarios: what each answer gives,
// or that it fails.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/StandinServer.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

struct Scenario {
    const char* path;
    std::optional<std::string> pooled;   // the body, or nothing for a failure
    std::optional<std::string> oneShot;  // the same for the one-shot exchange
};

template <class Exchange>
std::optional<std::string> bodyOrFailure(Exchange exchange) {
    try {
        return exchange().body;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TEST(StandinExchanges, EveryScenarioGivesItsBodyOrFails) {
    StandinServer server;
    ConnectionManagerHandle manager = connmanager(server.baseUrl());
    const std::optional<std::string> fails;
    const std::string hello = "Hello, chunked world!";
    for (const Scenario& s : std::initializer_list<Scenario>{
             {"scenario/chunked?te=Chunked&body=abcde&ext=x", "abcde", "abcde"},
             {"scenario/chunked?te=CHUNKED&hex=upper&trailer=X-Trailer:%201", hello, hello},
             {"scenario/chunked?cut=1", fails, fails},
             {"scenario/nolength?body=to-the-end", "to-the-end", "to-the-end"},
             {"scenario/short?body=cut", fails, fails},
             // The pooled reader wants the whole value to be a number; the one-shot one its start.
             {"scenario/length?body=abcde&length=5abc", fails, "abcde"},
             {"scenario/continue?count=2&body=after", "after", "after"},
             {"scenario/status?code=204", "", ""},
             {"scenario/status?code=304", "", ""},
             // A retry goes out on the same connection; the one-shot request asked for it to be
             // closed after the answer, so there it finds the connection gone.
             {"scenario/417?times=1&body=retried", "retried", fails},
             {"scenario/417?times=3&body=never", "", fails},  // the third refusal stands
             {"scenario/version?v=HTTP/1.0&body=old", "old", "old"},
             {"scenario/badstatus?kind=oneword", fails, fails},
             {"scenario/badstatus?kind=twochar", fails, fails},
             {"scenario/badstatus?kind=unknown", fails, fails},
             {"scenario/drop", fails, fails},
             {"scenario/reset", fails, fails},
             {"scenario/delay?ms=200&body=late", "late", "late"},
         }) {
        SCOPED_TRACE(s.path);
        PreparedRequest prepared =
            makerequest("quelvane-test", std::nullopt, mkuri(server.baseUrl() + s.path), std::nullopt);
        EXPECT_EQ(bodyOrFailure([&] { return pipecall(manager, prepared); }), s.pooled);
        EXPECT_EQ(bodyOrFailure([&] { return simpleHTTP(prepared); }), s.oneShot);
    }
}

}  // namespace
}  // namespace quelvane
