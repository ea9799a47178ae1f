#include "ZeV/Network.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ScriptedRef.h"
#include "support/StandinRef.h"
#include "support/StandinServer.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

using RawGet = std::function<std::string(const std::string&, const RefType&)>;

// Text means the page is returned silently, NotLoggedIn means a silent throw, and Mismatch means a
// throw together with a printed line.
enum class Outcome { Text, NotLoggedIn, Mismatch };

// The path is what the caller asks for and may carry a query. The final address is absolute, as it
// stands after redirects.
struct RawCase {
    std::string path;
    std::string finalUri;
    Outcome outcome;
};

// Login and maintenance pages are recognised by their whole path. The query in maint.php?reason=1
// does not matter, but /login.php/x is a different path and so an ordinary mismatch.
const std::vector<RawCase> rawGetCases = {
    {"/charpane.php", "http://game.test/charpane.php", Outcome::Text},
    {"/charpane.php", "http://game.test/login.php", Outcome::NotLoggedIn},
    {"/charpane.php", "http://game.test/maint.php?reason=1", Outcome::NotLoggedIn},
    {"/charsheet.php", "http://game.test/afterlife.php", Outcome::Mismatch},
    {"/charsheet.php", "http://game.test/Charsheet.php", Outcome::Mismatch},  // paths compare exactly
    {"/charsheet.php", "http://game.test/login.php/x", Outcome::Mismatch},
    // only the paths are compared
    {"/api.php?what=status,inventory&for=x", "http://game.test/api.php?what=other#top", Outcome::Text},
};

// Runs the one table against either raw GET function. The field argument is the name under which
// ScriptedGame records the fetch, so it also proves which route was taken.
void checkRawGet(const RawGet& rawGet, const std::string& field) {
    for (const RawCase& c : rawGetCases) {
        SCOPED_TRACE(field + " " + c.path + " ending on " + c.finalUri);
        auto game = std::make_shared<ScriptedGame>();
        game->answers[c.path] = {"page of " + c.path, c.finalUri};
        RefType ref = scriptedRef(game);
        // Only one capture can be open at a time in GoogleTest, so each branch below has to
        // collect the output before the next case starts.
        testing::internal::CaptureStdout();
        switch (c.outcome) {
            case Outcome::Text:
                EXPECT_EQ(rawGet(c.path, ref), "page of " + c.path);
                EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
                break;
            case Outcome::NotLoggedIn:
                EXPECT_THROW(rawGet(c.path, ref), NotLoggedInException);
                EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
                break;
            case Outcome::Mismatch:
                // Caught by hand and not with EXPECT_THROW, since the message and the requested
                // path are checked too.
                try {
                    rawGet(c.path, ref);
                    ADD_FAILURE() << "no exception";
                } catch (const UrlMismatchException& e) {
                    EXPECT_EQ(std::string(e.what()), "Error loading URL: " + c.path + ", received: " + c.finalUri);
                    EXPECT_EQ(e.requestedPath(), c.path);
                }
                EXPECT_EQ(testing::internal::GetCapturedStdout(),
                          "got uri: " + c.finalUri + " when raw-getting " + c.path + "\n");
                break;
        }
        // Exactly one fetch, with the query still in the path: a failed check leads to no second
        // try.
        EXPECT_EQ(game->calls, std::vector<std::string>{field + " GET " + c.path});
    }
}

TEST(RawFetches, GetThroughThePageRoadChecksTheFinalPath) { checkRawGet(rawGetPage, "pageFetch"); }

TEST(RawFetches, GetThroughThePlainFetchChecksTheFinalPath) { checkRawGet(rawGetPageAlt, "plainFetch"); }

// Unlike a raw GET, a POST that ends on the login or maintenance page is reported as a mismatch,
// so callers cannot tell from the exception type that the session is gone.
TEST(RawFetches, PostCallsEveryOtherFinalPathAMismatch) {
    const FormParams params = {{"action", "set"}, {"bar", "{}"}};
    for (const std::string finalPath : {"/login.php", "/maint.php", "/main.php"}) {
        auto game = std::make_shared<ScriptedGame>();
        game->answers["/actionbar.php"] = {"ok", "http://game.test" + finalPath};
        testing::internal::CaptureStdout();
        EXPECT_THROW(rawPostPage("/actionbar.php", params, scriptedRef(game)), UrlMismatchException) << finalPath;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "got uri: http://game.test" + finalPath + " when posting /actionbar.php\n");
        EXPECT_EQ(game->calls, std::vector<std::string>{"processedFetch POST /actionbar.php action=set bar={}"});
    }
}

TEST(RawFetches, PostGivesTheProcessedTextOnTheRequestedPath) {
    auto game = std::make_shared<ScriptedGame>();
    game->answers["/actionbar.php"] = {"{\"ok\":true}", "http://game.test/actionbar.php"};
    EXPECT_EQ(rawPostPage("/actionbar.php", {}, scriptedRef(game)), "{\"ok\":true}");
    EXPECT_EQ(game->calls, std::vector<std::string>{"processedFetch POST /actionbar.php"});

    // Only the flag changes, the text and address stay as set. The same body now comes back
    // wrapped in a pre element, and no exception is thrown.
    game->answers["/actionbar.php"].failedProcessing = true;
    EXPECT_EQ(rawPostPage("/actionbar.php", {}, scriptedRef(game)), "<pre>{\"ok\":true}</pre>");
}

// The request for /main.php ends on /game.php and still succeeds: these functions hand the final
// address to the caller and leave the check to it. The body inside the pre element is not escaped.
TEST(ProcessedPages, AFailedProcessingIsShownAsText) {
    for (bool failed : {false, true}) {
        auto game = std::make_shared<ScriptedGame>();
        game->answers["/main.php"] = {"<b>box</b>", "http://game.test/game.php", failed};
        RefType ref = scriptedRef(game);
        const std::string text = failed ? "<pre><b>box</b></pre>" : "<b>box</b>";
        EXPECT_EQ(getPage("/main.php", ref), std::make_pair(text, *Uri::parseAbsolute("http://game.test/game.php")));
        EXPECT_EQ(postPage("/main.php", {{"a", "1"}}, ref),
                  std::make_pair(text, *Uri::parseAbsolute("http://game.test/game.php")));
        EXPECT_EQ(game->calls,
                  (std::vector<std::string>{"processedFetch GET /main.php", "processedFetch POST /main.php a=1"}));
    }
}

// Keeps the order in which the journal lists the headers, so a comparison with the result checks
// order as well as presence. Each header is a name and value pair.
std::vector<std::string> headerNames(const nlohmann::json& entry) {
    std::vector<std::string> names;
    for (const auto& header : entry["headers"]) names.push_back(header[0]);
    return names;
}

ConnectionType loginConnection(const StandinServer& server) {
    ConnectionType connection;
    connection.cookieHeader = "PHPSESSID=stale1";  // not sent: a login starts without a cookie
    connection.userAgent = "quelvane/2.21b-testing (linux)";
    connection.serverUri = mkuri(server.baseUrl());
    return connection;
}

// The response is the md5 of the password's md5 joined by a colon to the challenge, so the 0f0f
// here must equal the challenge field above it. The password field itself stays empty. The order
// of the fields matters too, as the sent body is compared with the encoded form.
const FormParams loginForm = {
    {"loggingin", "Yup."},
    {"loginname", "Newchar"},
    {"password", ""},
    {"challenge", "0f0f"},
    {"response", md5Hex(md5Hex("secret") + ":0f0f")},  // the stand-in's default password
    {"secure", "1"},
};

TEST(LoginRelay, FollowsTheRedirectWithTheNewSessionCookie) {
    StandinServer server;
    testing::internal::CaptureStdout();
    FetchResult result = postLogin(mkuri("/login.php"), loginForm, loginConnection(server));
    // Two cookies arrive, but only the name of the first is printed, and no cookie value.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "posting login!\nset-cookie_single: PHPSESSID\n");

    ASSERT_EQ(result.headers.size(), 2U);
    // Cuts the header at its first semicolon, leaving the bare name=value pair that a Cookie
    // header carries, without path and httponly.
    const std::string sessionCookie = result.headers[0].second.substr(0, result.headers[0].second.find(';'));
    EXPECT_EQ(result.headers[0],
              (std::pair<std::string, std::string>{"Set-Cookie", sessionCookie + "; path=/; httponly"}));
    EXPECT_EQ(result.headers[1], (std::pair<std::string, std::string>{"Set-Cookie", "appserver=standin; path=/"}));
    EXPECT_EQ(result.finalUri, mkuri(server.baseUrl() + "main.php"));
    EXPECT_NE(result.pageText.find("<p>Newchar</p>"), std::string::npos);

    const auto entries = server.journal();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0]["request_line"], "POST /login.php HTTP/1.1");
    // No Cookie header in this list, although the connection holds one.
    EXPECT_EQ(headerNames(entries[0]),
              (std::vector<std::string>{"Connection", "Host", "User-Agent", "Content-Type", "Content-Length"}));
    EXPECT_EQ(entries[0]["body"], formEncode(loginForm));
    EXPECT_EQ(entries[1]["request_line"], "GET /main.php HTTP/1.1");
    // Only the session cookie from the login answer goes along to the redirect target. The
    // appserver cookie is returned to the caller but not sent here.
    EXPECT_EQ(entries[1]["headers"][3], (nlohmann::json{"Cookie", sessionCookie}));
}

TEST(LoginRelay, KeepsOnlyTheCookieAndLocationPairs) {
    StandinServer server;
    // The status is 200, so the Location header is kept but not followed, and the text stays "ok".
    // X-Other and Content-Length are dropped, and the kept pairs stay in the order of arrival.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; path=/\r\nX-Other: y\r\nset-cookie: b=2\r\nLocation: /elsewhere\r\n"
        "Content-Length: 2\r\n\r\nok";
    testing::internal::CaptureStdout();
    // The whole answer travels inside a query parameter, so its line breaks, "=" and other special
    // characters have to be escaped.
    FetchResult result =
        postLogin(mkuri("/scenario/raw?bytes=" + formEscape(answer)), loginForm, loginConnection(server));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "posting login!\nset-cookie_single: a\n");
    EXPECT_EQ(result.pageText, "ok");
    // the answer's own letter case is not kept: the exchange names well-known headers its way
    EXPECT_EQ(result.headers,
              (HeaderPairs{{"Set-Cookie", "a=1; path=/"}, {"Set-Cookie", "b=2"}, {"Location", "/elsewhere"}}));
}

TEST(RawFetchesOnTheWire, TheGameSendsLoggedOutSessionsToTheLoginPage) {
    StandinServer server;
    const std::string base = server.baseUrl();
    RefType loggedIn = standinRef(server, "PHPSESSID=abc123");
    RefType unknown = standinRef(server, "PHPSESSID=zzz999");

    EXPECT_NE(rawGetPage("/charpane.php", loggedIn).find("var pwdhash = "), std::string::npos);
    testing::internal::CaptureStdout();
    EXPECT_THROW(rawGetPage("/charpane.php", unknown), NotLoggedInException);
    EXPECT_THROW(rawGetPageAlt("/api.php?what=status&for=x", unknown), NotLoggedInException);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    // The same logged-out session that gave NotLoggedInException on the GETs above gives a
    // mismatch here, with the login page named in the output.
    EXPECT_THROW(rawPostPage("/actionbar.php", {{"action", "set"}, {"bar", "{}"}}, unknown), UrlMismatchException);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "got uri: " + base + "login.php when posting /actionbar.php\n");

    // During maintenance even a valid session is reported as not logged in.
    server.setConfig({{"maintenance", true}});
    EXPECT_THROW(rawGetPage("/charsheet.php", loggedIn), NotLoggedInException);
    // With absolute redirects the final address must still be recognised as the login page,
    // because only its path is compared.
    server.setConfig({{"maintenance", false}, {"redirects", "absolute"}});
    EXPECT_THROW(rawGetPage("/charsheet.php", unknown), NotLoggedInException);
}

TEST(RawFetchesOnTheWire, AnotherFinalPageIsAMismatch) {
    StandinServer server;
    // The scenario sets a cookie and redirects to the given location. The "=" inside the cookie is
    // written as %3D to keep it part of the parameter's value.
    const std::string path = "/scenario/setcookie?cookie=PHPSESSID%3Dabc123&location=/afterlife.php";
    testing::internal::CaptureStdout();
    try {
        rawGetPage(path, standinRef(server, "PHPSESSID=abc123"));
        ADD_FAILURE() << "no exception";
    } catch (const UrlMismatchException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error loading URL: " + path + ", received: " + server.baseUrl() + "afterlife.php");
    }
    // The cookie line comes first, as it is printed during the fetch, while the final address is
    // checked only afterwards. The base address already ends in a slash, so the page name follows
    // directly.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "set-cookie_pipe: PHPSESSID\ngot uri: " + server.baseUrl() +
                                                          "afterlife.php when raw-getting " + path + "\n");
}

}  // namespace
}  // namespace quelvane
