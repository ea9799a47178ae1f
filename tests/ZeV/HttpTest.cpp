#include "ZeV/Http.h"

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Limits.h"
#include "support/ScopedLimit.h"
#include "support/StandinServer.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

using namespace std::chrono_literals;

// Pages must send this text whole. Downloads take no fetch parameters, and the download test
// expects only its first word, without the system and browser part.
const std::string userAgent = "quelvane/2.21b-testing (linux) TestBrowser/1.0";

// The stand-in game server, reachable at 127.0.0.1 and at 127.0.0.2 (another host to redirect
// to), and the session's fetch parameters for it.
class PageFetches : public testing::Test {
protected:
    // Declared first because the members below are initialised in order and read its port and
    // address. Destruction runs in reverse, so the parameters holding the pool go before the
    // server does.
    StandinServer server{{"--host", "127.0.0.1", "--host", "127.0.0.2"}};
    const std::string port = std::to_string(server.port());
    const std::string base = server.baseUrl();
    // The connection manager is made here, before a test body runs, which is what lets a test find
    // pooled connections already open.
    FetchParams params{"PHPSESSID=abc123", userAgent, mkuri(base), connmanager(base)};

    // The base address ends in a slash, so paths are given without a leading one: "main.php" here
    // is the page that a fetch asks for as "/main.php".
    Uri at(const std::string& path) const { return mkuri(base + path); }

    nlohmann::json journal() const { return server.journal(); }
};

// Names keep the order of the journal and any repeats, so comparing the whole list also proves
// that no further header was sent.
std::vector<std::string> headerNames(const nlohmann::json& entry) {
    std::vector<std::string> names;
    for (const auto& header : entry["headers"]) names.push_back(header[0]);
    return names;
}

// Gives the first header whose name matches exactly, case included. An absent header gives
// nothing, which stays distinct from one sent with an empty value.
std::optional<std::string> headerOf(const nlohmann::json& entry, const std::string& name) {
    for (const auto& header : entry["headers"])
        if (header[0] == name) return header[1].get<std::string>();
    return std::nullopt;
}

// The page at the end of a redirect chain echoes the Cookie and Host it was asked with, so
// comparing it with this text checks the last request as well as the body.
std::string finalAnswer(int steps, const std::string& cookie, const std::string& host) {
    return "redirect chain done after " + std::to_string(steps) + " steps\nCookie: " + cookie + "\nHost: " + host +
           "\n";
}

TEST_F(PageFetches, PooledPageWithTheSessionsCookie) {
    FetchResult result = fetchpipe(mkuri("/main.php"), std::nullopt, params);
    EXPECT_NE(result.pageText.find("<p>Testchar</p>"), std::string::npos) << result.pageText;
    EXPECT_EQ(result.finalUri, at("main.php"));
    EXPECT_EQ(firstValue(result.headers, "Content-Type"), "text/html; charset=UTF-8");

    const auto entries = journal();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0]["request_line"], "GET /main.php HTTP/1.1");
    // The exact list matters here: a pooled request must not carry a Connection header.
    EXPECT_EQ(headerNames(entries[0]), (std::vector<std::string>{"Host", "User-Agent", "Cookie"}));
    EXPECT_EQ(headerOf(entries[0], "User-Agent"), userAgent);
    EXPECT_EQ(headerOf(entries[0], "Cookie"), "PHPSESSID=abc123");
}

// The pool opens its connections ahead of the page: the fetch goes out on one the stand-in had
// accepted before the fetch began.
TEST_F(PageFetches, APooledPageGoesOutOnAConnectionOpenedBeforeIt) {
    // The pool fills in the background, so the test polls for up to five seconds. The exact count
    // is asserted afterwards, so a timeout shows up there and not as a puzzling failure later.
    const auto poolFull = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.connections().size() < 5 && std::chrono::steady_clock::now() < poolFull)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.connections().size(), 5U);
    // The pause puts a clear gap between the last accept and the start of the fetch, so the
    // comparison of times below is not decided by rounding.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wall clock is used because the journal's accept time is compared with it as seconds
    // since the epoch; a steady clock has no such common origin.
    const double fetchStarted =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    fetchpipe(mkuri("/main.php"), std::nullopt, params);

    const auto entries = journal();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_LT(entries[0]["accepted"].get<double>(), fetchStarted);
}

// A chain of three redirects, each answer setting a cookie of its own: every follow-up carries
// exactly the cookie the answer before it set, without attributes.
TEST_F(PageFetches, RedirectChainsCarryTheCookieEachAnswerSets) {
    for (const std::string style : {"relative", "rooted"}) {
        SCOPED_TRACE(style);
        server.reset();
        // The Location that leads to step k. The first request names no step and is answered with
        // location(2), so a chain of three redirects ends at location(4).
        auto location = [&](int k) {
            return (style == "rooted" ? "/scenario/redirect?n=3&k=" : "scenario/redirect?n=3&k=") + std::to_string(k) +
                   "&code=302&style=" + style;
        };
        testing::internal::CaptureStdout();
        FetchResult pooled = fetchpipe(mkuri("/scenario/redirect?n=3&style=" + style), std::nullopt, params);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "set-cookie_pipe: step1\nset-cookie_pipe: step2\nset-cookie_pipe: step3\n");
        EXPECT_EQ(pooled.pageText, finalAnswer(3, "step3=done3", "127.0.0.1:" + port));
        // The base already ends in a slash, so the leading one of a rooted location is cut off
        // before joining.
        EXPECT_EQ(pooled.finalUri, at(location(4).substr(style == "rooted" ? 1 : 0)));
        // The pooled fetch gathers Set-Cookie and Location from each redirect, in order, ahead of
        // the last answer's headers. A redirect's own Content-Length is left out.
        EXPECT_EQ(pooled.headers, (HeaderPairs{{"Set-Cookie", "step1=done1; path=/"},
                                               {"Location", location(2)},
                                               {"Set-Cookie", "step2=done2; path=/"},
                                               {"Location", location(3)},
                                               {"Set-Cookie", "step3=done3; path=/"},
                                               {"Location", location(4)},
                                               {"Content-Type", "text/plain"},
                                               {"Content-Length", std::to_string(pooled.pageText.size())}}));

        testing::internal::CaptureStdout();
        FetchResult oneShot = fetchsingle(mkuri("/scenario/redirect?n=3&style=" + style), std::nullopt, params, false);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "set-cookie_single: step1\nset-cookie_single: step2\nset-cookie_single: step3\n");
        EXPECT_EQ(oneShot.pageText, pooled.pageText);
        EXPECT_EQ(oneShot.finalUri, pooled.finalUri);
        // The one-shot fetch keeps only the cookies of the redirects it followed; their Location
        // headers are dropped.
        EXPECT_EQ(oneShot.headers, (HeaderPairs{{"Set-Cookie", "step1=done1; path=/"},
                                                {"Set-Cookie", "step2=done2; path=/"},
                                                {"Set-Cookie", "step3=done3; path=/"},
                                                {"Content-Type", "text/plain"},
                                                {"Content-Length", std::to_string(pooled.pageText.size())}}));

        const auto entries = journal();
        // Each fetch makes four requests, three redirected and one final, and the pooled fetch ran
        // first. Entry 5 is thus the one-shot fetch's second request and carries step1=done1.
        ASSERT_EQ(entries.size(), 8U);
        const std::vector<std::string> cookies = {"PHPSESSID=abc123", "step1=done1", "step2=done2", "step3=done3"};
        for (size_t i = 0; i < entries.size(); ++i) {
            // Entry 4 must again carry the session's cookie: the pooled fetch may not leave its
            // last cookie behind in the shared parameters.
            EXPECT_EQ(headerOf(entries[i], "Cookie"), cookies[i % 4]) << i;
            // pooled requests carry no Connection header, one-shot ones begin with it
            EXPECT_EQ(headerNames(entries[i])[0], i < 4 ? "Host" : "Connection") << i;
        }
    }
}

// A relative redirect stays on the pool, while an absolute one hands the rest of the chain to the
// one-shot fetch. The printed prefixes show the change: the first cookie is taken by the pool, the
// second by the one-shot fetch.
TEST_F(PageFetches, AnAbsoluteRedirectLeavesThePoolWithoutTheRedirectsHeaders) {
    testing::internal::CaptureStdout();
    FetchResult result = fetchpipe(mkuri("/scenario/redirect?n=2&style=absolute"), std::nullopt, params);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "set-cookie_pipe: step1\nset-cookie_single: step2\n");
    EXPECT_EQ(result.pageText, finalAnswer(2, "step2=done2", "127.0.0.1:" + port));
    EXPECT_EQ(result.finalUri, at("scenario/redirect?n=2&k=3&code=302&style=absolute"));
    // the one-shot fetch's own redirect, then its last answer; nothing of the pooled 302
    EXPECT_EQ(result.headers, (HeaderPairs{{"Set-Cookie", "step2=done2; path=/"},
                                           {"Content-Type", "text/plain"},
                                           {"Content-Length", std::to_string(result.pageText.size())}}));
    const auto entries = journal();
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(headerNames(entries[0])[0], "Host");
    EXPECT_EQ(headerNames(entries[1])[0], "Connection");
    EXPECT_EQ(headerOf(entries[1], "Cookie"), "step1=done1");
}

// The mended faults: the cookie goes only where the redirect's scheme, host and port are the
// game server's, and only a reference without a host stays on the session's pooled connection.
TEST_F(PageFetches, TheCookieGoesOnlyToTheGameServer) {
    StandinServer elsewhere;
    struct Case {
        std::string location;
        const StandinServer* reached;
        std::string local;  // the address the follow-up reached
        bool cookie;
        bool pooled;  // the follow-up went out on the session's pooled connection
    };
    const std::string other = std::to_string(elsewhere.port());
    const std::string target = "/scenario/redirect?n=0";
    for (const Case& c : std::vector<Case>{
             {"scenario/redirect?n=0", &server, "127.0.0.1:" + port, true, true},
             {"/scenario/redirect?n=0", &server, "127.0.0.1:" + port, true, true},
             {"http://127.0.0.1:" + port + target, &server, "127.0.0.1:" + port, true, false},
             {"HTTP://127.0.0.1:" + port + target, &server, "127.0.0.1:" + port, true, false},
             {"http://127.0.0.2:" + port + target, &server, "127.0.0.2:" + port, false, false},
             {"http://127.0.0.1:" + other + target, &elsewhere, "127.0.0.1:" + other, false, false},
             // a network-path reference ("//host:port/path") names a host as an absolute one does
             {"//127.0.0.2:" + port + target, &server, "127.0.0.2:" + port, false, false},
             {"//127.0.0.1:" + other + target, &elsewhere, "127.0.0.1:" + other, false, false},
             {"//127.0.0.1:" + port + target, &server, "127.0.0.1:" + port, true, false},
         }) {
        SCOPED_TRACE(c.location);
        server.reset();
        elsewhere.reset();
        FetchParams fetchParams = params;
        fetchParams.cookie = "PHPSESSID=abc123; other=1";
        const std::string start =
            "/scenario/setcookie?cookie=new%3Dset%3B+path%3D%2F&location=" + formEscape(c.location);
        testing::internal::CaptureStdout();
        FetchResult result = fetchpipe(mkuri(start), std::nullopt, fetchParams);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result.pageText.find(
                      "redirect chain done after 0 steps\nCookie: " + std::string(c.cookie ? "new=set" : "") + "\n"),
                  0U)
            << result.pageText;
        const auto entries = c.reached->journal();
        ASSERT_FALSE(entries.empty());
        const auto& followUp = entries.back();
        EXPECT_EQ(followUp["local"], c.local);
        EXPECT_EQ(headerOf(followUp, "Cookie"), c.cookie ? std::optional<std::string>("new=set") : std::nullopt);
        EXPECT_EQ(headerNames(followUp)[0], c.pooled ? "Host" : "Connection") << "one-shot requests begin so";
    }
}

// A chain that passes another host carries the game's cookie back to the game server; neither
// that host nor what it sets sees the game's cookie.
TEST_F(PageFetches, TheCookieComesBackToTheGameServerAfterAnotherHost) {
    const std::string back = "http://127.0.0.1:" + port + "/scenario/redirect?n=0";
    // Escaping is nested: the way back is escaped once inside this address, and this address again
    // inside the start. Each answer undoes one layer and yields a usable Location.
    const std::string away =
        "http://127.0.0.2:" + port + "/scenario/setcookie?cookie=foreign%3D1&location=" + formEscape(back);
    const std::string start = "/scenario/setcookie?cookie=new%3Dset&location=" + formEscape(away);
    for (bool pooled : {true, false}) {
        SCOPED_TRACE(pooled ? "fetchpipe" : "fetchsingle");
        server.reset();
        testing::internal::CaptureStdout();
        FetchResult result = pooled ? fetchpipe(mkuri(start), std::nullopt, params)
                                    : fetchsingle(mkuri(start), std::nullopt, params, false);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result.pageText, finalAnswer(0, "new=set", "127.0.0.1:" + port));
        const auto entries = journal();
        // Both addresses belong to the same server, so all three requests share one journal, and
        // the local address tells which host was asked.
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(headerOf(entries[0], "Cookie"), "PHPSESSID=abc123");
        EXPECT_EQ(entries[1]["local"], "127.0.0.2:" + port);
        EXPECT_EQ(headerOf(entries[1], "Cookie"), std::nullopt);
        // The cookie set before the detour returns, not the session's first one and not the
        // foreign=1 set by the other host.
        EXPECT_EQ(headerOf(entries[2], "Cookie"), "new=set");
    }
    // Nor does a page on another host asked for directly.
    server.reset();
    fetchsingle(mkuri("http://127.0.0.2:" + port + "/scenario/redirect?n=0"), std::nullopt, params, false);
    EXPECT_EQ(headerOf(journal().at(0), "Cookie"), std::nullopt);
}

// The game server's address leaves the port out while the redirect spells out 80. Both must count
// as the same server, or the cookie would be withheld.
TEST(PageFetchPorts, TheDefaultPortIsTheNamedOne) {
    // Held as an optional so that construction can fail inside the try block, where the test is
    // skipped, and the server still outlives that block.
    std::optional<StandinServer> server;
    try {
        server.emplace(std::vector<std::string>{"--port", "80"});
    } catch (const std::exception&) {
        GTEST_SKIP() << "port 80 is taken";
    }
    // There is no pool here, so only the one-shot fetch may be used with these parameters.
    FetchParams params{"PHPSESSID=abc123", userAgent, mkuri("http://127.0.0.1/"), nullptr};
    const std::string start =
        "/scenario/setcookie?cookie=new%3Dset&location=" + formEscape("http://127.0.0.1:80/scenario/redirect?n=0");
    testing::internal::CaptureStdout();
    FetchResult result = fetchsingle(mkuri(start), std::nullopt, params, false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.pageText, finalAnswer(0, "new=set", "127.0.0.1:80"));
}

TEST_F(PageFetches, AtMostTenRedirects) {
    // The absolute style checks that the count survives the move off the pool: of eleven redirects
    // the pool takes one and the one-shot fetch ten, so a count begun afresh there would let the
    // chain through.
    for (const std::string style : {"relative", "absolute"}) {
        testing::internal::CaptureStdout();
        FetchResult result = fetchpipe(mkuri("/scenario/redirect?n=10&style=" + style), std::nullopt, params);
        // The expected line is 35 characters long, its line break included; the cookie and host
        // after it are not compared.
        EXPECT_EQ(result.pageText.substr(0, 35), "redirect chain done after 10 steps\n") << style;
        try {
            fetchpipe(mkuri("/scenario/redirect?n=11&style=" + style), std::nullopt, params);
            ADD_FAILURE() << "eleven redirects followed, " << style;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("more than 10 redirects"), std::string::npos) << e.what();
        }
        EXPECT_THROW(fetchsingle(mkuri("/scenario/redirect?n=11&style=" + style), std::nullopt, params, false),
                     std::runtime_error);
        testing::internal::GetCapturedStdout();
    }
}

// Each hop within the answer limit is not enough: the whole chain must be.
TEST_F(PageFetches, AFetchEndsWithAllItsRedirectsWithinTheAnswerLimit) {
    ScopedLimit answer(timeLimits.serverAnswer, 700ms);
    server.setConfig({{"delays", {{"/scenario/redirect", 200}}}});
    using Fetch = std::function<FetchResult(const Uri&)>;
    for (const auto& [name, fetch] : std::vector<std::pair<std::string, Fetch>>{
             {"fetchpipe", [&](const Uri& page) { return fetchpipe(page, std::nullopt, params); }},
             {"fetchsingle", [&](const Uri& page) { return fetchsingle(page, std::nullopt, params, false); }},
         }) {
        for (const std::string style : {"relative", "absolute"}) {
            SCOPED_TRACE(name + ", " + style);
            testing::internal::CaptureStdout();
            EXPECT_EQ(fetch(mkuri("/scenario/redirect?n=1&style=" + style)).pageText.substr(0, 34),
                      "redirect chain done after 1 steps\n");
            const auto start = std::chrono::steady_clock::now();
            try {
                fetch(mkuri("/scenario/redirect?n=4&style=" + style));
                ADD_FAILURE() << "five hops of 200 ms fetched within 700 ms";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), std::errc::timed_out);
                EXPECT_EQ(std::string(e.what()).rfind("page fetch: the page with its redirects was not complete "
                                                      "within 700 ms",
                                                      0),
                          0u)
                    << e.what();
            }
            testing::internal::GetCapturedStdout();
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_GE(took, 700ms);
            EXPECT_LT(took, 1500ms);
        }
    }
}

// The two calls also cover two status codes, 302 and 303, and a body in the answer does not make
// up for the absent address.
TEST_F(PageFetches, ARedirectWithoutLocationFails) {
    EXPECT_THROW(fetchpipe(mkuri("/scenario/status?code=302&body=moved"), std::nullopt, params), std::runtime_error);
    EXPECT_THROW(fetchsingle(mkuri("/scenario/status?code=303"), std::nullopt, params, false), std::runtime_error);
}

TEST_F(PageFetches, ALocationWithABlankIsFetchedWithAPlus) {
    testing::internal::CaptureStdout();
    FetchResult result = fetchpipe(mkuri("/scenario/redirect?n=1&style=blank"), std::nullopt, params);
    // The address as the server sends it, with a blank that does not parse. It is printed and kept
    // in the headers unchanged; only the address actually fetched has the plus.
    const std::string location = "scenario/redirect?n=1&k=2&code=302&style=blank&note=a b";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "set-cookie_pipe: step1\nparseuriref fail: \"" + location + "\"\n");
    EXPECT_EQ(result.finalUri, at("scenario/redirect?n=1&k=2&code=302&style=blank&note=a+b"));
    // Index 1 is the Location, since the redirect's Set-Cookie comes before it.
    EXPECT_EQ(result.headers[1], (std::pair<std::string, std::string>{"Location", location}));
    EXPECT_EQ(journal().back()["target"], "/scenario/redirect?n=1&k=2&code=302&style=blank&note=a+b");
}

// Form parameters make the first request a POST, with the blank in "x y" sent as a plus. The
// follow-up drops the method, the body and the headers that described it.
TEST_F(PageFetches, APostIsRedirectedToAGet) {
    testing::internal::CaptureStdout();
    fetchpipe(mkuri("/scenario/redirect?n=1"), FormParams{{"a", "1"}, {"b", "x y"}}, params);
    testing::internal::GetCapturedStdout();
    const auto entries = journal();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0]["method"], "POST");
    EXPECT_EQ(entries[0]["body"], "a=1&b=x+y");
    EXPECT_EQ(entries[1]["method"], "GET");
    EXPECT_EQ(entries[1]["body"], "");
    EXPECT_EQ(headerNames(entries[1]), (std::vector<std::string>{"Host", "User-Agent", "Cookie"}));
}

TEST_F(PageFetches, NoRedirectGivesTheRedirectAnswer) {
    testing::internal::CaptureStdout();
    // The last argument stops the fetch at the first answer. The cookie is still taken and
    // printed, but the final address stays the one asked for.
    FetchResult result = fetchsingle(mkuri("/scenario/redirect?n=3"), std::nullopt, params, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "set-cookie_single: step1\n");
    EXPECT_EQ(result.pageText, "");
    EXPECT_EQ(result.finalUri, at("scenario/redirect?n=3"));
    // With nothing followed, the redirect is itself the last answer, so its Location and
    // Content-Length are kept, unlike those of a redirect passed on the way.
    EXPECT_EQ(result.headers, (HeaderPairs{{"Set-Cookie", "step1=done1; path=/"},
                                           {"Location", "scenario/redirect?n=3&k=2&code=302&style=relative"},
                                           {"Content-Length", "0"}}));
    EXPECT_EQ(journal().size(), 1U);
}

TEST_F(PageFetches, DownloadsGiveTheBodyWhateverTheStatus) {
    EXPECT_EQ(fetchurl(at("scenario/nonesuch")), "no such scenario");
    // The empty text is the redirect's own body. The count of two entries below confirms that no
    // follow-up was sent.
    EXPECT_EQ(fetchurl(at("scenario/redirect?n=1")), "");
    const auto entries = journal();
    ASSERT_EQ(entries.size(), 2U);
    // Downloads send no Cookie, even to the game server's own address.
    EXPECT_EQ(headerNames(entries[0]), (std::vector<std::string>{"Connection", "Host", "User-Agent"}));
    EXPECT_EQ(headerOf(entries[0], "User-Agent"), "quelvane/2.21b-testing");
}

// The mended fault: one silent data server must not stall the data update, before the head
// or in the middle of the body.
TEST_F(PageFetches, ADownloadGivesUpOnASilentServer) {
    EXPECT_EQ(timeLimits.download.load(), 30s);
    ScopedLimit limit(timeLimits.download, 300ms);
    for (const std::string scenario : {"scenario/silent?s=5", "scenario/silent?s=5&head=1"}) {
        SCOPED_TRACE(scenario);
        const auto start = std::chrono::steady_clock::now();
        try {
            fetchurl(at(scenario));
            ADD_FAILURE() << "the download waited for the server";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::timed_out) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
}

TEST_F(PageFetches, PageFetchesAreNotBoundByTheDownloadLimit) {
    ScopedLimit limit(timeLimits.download, 100ms);
    const Uri slow = at("scenario/delay?ms=400&body=late");
    EXPECT_THROW(fetchurl(slow), std::system_error);
    EXPECT_EQ(fetchsingle(slow, std::nullopt, params, false).pageText, "late");
    EXPECT_EQ(fetchpipe(slow, std::nullopt, params).pageText, "late");
}

}  // namespace
}  // namespace quelvane
