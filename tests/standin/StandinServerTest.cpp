#include "support/StandinServer.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include <regex.h>

#include <gtest/gtest.h>

#include "support/HashLogin.h"
#include "support/RawConnection.h"

namespace quelvane {
namespace {

using namespace std::chrono_literals;

// The end of an api.php query. A status request without it gets an answer that is no JSON, as
// ApiStatusFollowsSessionChanges checks.
const std::string apiFor = "for=quelvane+2.21b-testing+by+Ostrel&format=json";

// Builds the whole text of a request. Each line in headers must bring its own "\r\n", since the
// next header follows directly. A body goes out with POST alone; for another method it is dropped.
std::string request(const StandinServer& server, const std::string& method, const std::string& target,
                    const std::string& headers = "", const std::string& body = "") {
    std::string text =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n" + headers;
    // "Connection: close" makes the server end the connection after its answer, which is what a
    // read until the close waits for.
    if (method != "POST") return text + "Connection: close\r\n\r\n";
    return text + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// One exchange on a connection of its own, as a session's browser would make it; no cookie for an
// empty session.
std::string fetch(const StandinServer& server, const std::string& target, const std::string& session = "abc123",
                  const std::string& method = "GET", const std::string& body = "") {
    const std::string cookie = session.empty() ? "" : "Cookie: PHPSESSID=" + session + "\r\n";
    return rawExchange(server.port(), request(server, method, target, cookie, body));
}

// Encodes each byte that is no letter or digit, so "{" becomes "%7B" and a space "%20", never "+".
std::string formEncode(const std::string& value) {
    std::string out;
    // The loop variable is unsigned because std::isalnum must not be given a negative value, and
    // because a negative char would print as more than two hex digits.
    for (unsigned char c : value) {
        // Room for "%", two digits and the closing zero byte.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
}

// Cuts after the first blank line and gives an empty string when the header never ended. It does
// not decode the transfer, so chunk sizes would stay in the text.
std::string bodyOf(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Gives an empty string when there is no redirect, which tests use to say that a page was served.
std::string locationOf(const std::string& answer) {
    const auto start = answer.find("\r\nLocation: ");
    if (start == std::string::npos) return "";
    // The text searched for is 12 characters long, and the search for the line's end starts 2
    // further on to skip its leading "\r\n". In an answer that starts "HTTP/1.1 302 Found" it is
    // found at 18; "login.php" then runs from 30 to 39, so 39 - 18 - 12 gives its 9 characters.
    return answer.substr(start + 12, answer.find("\r\n", start + 2) - start - 12);
}

// The first group of every match of a POSIX extended pattern, as the system's readers match it.
std::vector<std::string> firstGroups(const std::string& pattern, const std::string& text) {
    regex_t compiled;
    // Without REG_NEWLINE "." also matches line ends, and "^" and "$" stand for the ends of the
    // whole text, so a pattern can span the header and the page.
    if (::regcomp(&compiled, pattern.c_str(), REG_EXTENDED) != 0) throw std::runtime_error("bad pattern " + pattern);
    // Made after the check, so regfree runs just for a pattern that compiled, also when an
    // exception leaves the function.
    std::unique_ptr<regex_t, void (*)(regex_t*)> owner(&compiled, ::regfree);
    std::vector<std::string> groups;
    regmatch_t m[2];
    for (size_t at = 0; at <= text.size();) {
        // From the second search on, REG_NOTBOL keeps "^" from matching at the place where the
        // last match ended.
        if (::regexec(&compiled, text.c_str() + at, 2, m, at == 0 ? 0 : REG_NOTBOL) != 0) break;
        // The offsets count from "at", not from the start of the text. A start below 0 means that
        // the group took no part in the match, which adds an empty string.
        groups.push_back(m[1].rm_so < 0 ? ""
                                        : text.substr(at + static_cast<size_t>(m[1].rm_so),
                                                      static_cast<size_t>(m[1].rm_eo - m[1].rm_so)));
        // The next search begins behind the whole match: one that ends at 9 when "at" is 10 leads
        // on to 19. An empty match right at the start of the search would not move it, so it steps
        // on by 1 and the loop ends.
        at += static_cast<size_t>(m[0].rm_eo > 0 ? m[0].rm_eo : 1);
    }
    return groups;
}

// A start of a few tenths of a second here may take over a second on a machine busy with several
// builds; half the start limit shows a slow start before it fails the tests.
TEST(StandinServer, StartsPromptlyAndIsGoneWhenDestroyed) {
    // Kept outside the block, to try the port again after the server is gone.
    int port = 0;
    {
        const auto before = std::chrono::steady_clock::now();
        StandinServer server;
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
        port = server.port();
        EXPECT_EQ(server.baseUrl(), "http://127.0.0.1:" + std::to_string(port) + "/");
        EXPECT_EQ(fetch(server, "/main.php", "nobody").substr(0, 18), "HTTP/1.1 302 Found");
    }
    // The braces matter: with parentheses the statement would declare a variable named "port"
    // instead of connecting to it.
    EXPECT_THROW(RawConnection{port}, std::system_error);
}

TEST(StandinServer, GamePathsRedirectToLoginWithoutALoggedInSession) {
    StandinServer server;
    // Compared whole, so an added header or a body would show as well.
    EXPECT_EQ(rawExchange(server.port(), request(server, "GET", "/main.php")),
              "HTTP/1.1 302 Found\r\nLocation: login.php\r\nContent-Length: 0\r\n\r\n");
    // The second id differs from the known "abc123" in letter case alone, so ids are compared
    // exactly.
    for (const std::string session : {"unknown1", "ABC123"})
        EXPECT_EQ(locationOf(fetch(server, "/api.php?what=status&" + apiFor, session)), "login.php") << session;

    server.setConfig({{"redirects", "rooted"}});
    EXPECT_EQ(locationOf(fetch(server, "/charpane.php", "nobody")), "/login.php");
    server.setConfig({{"redirects", "absolute"}});
    EXPECT_EQ(locationOf(fetch(server, "/charpane.php", "nobody")), server.baseUrl() + "login.php");
    // Back to the short form, which the expectations below read.
    server.setConfig({{"redirects", "relative"}});

    server.setSession({{"id", "abc123"}, {"loggedin", false}});
    EXPECT_EQ(locationOf(fetch(server, "/charpane.php")), "login.php");
    // The other session still gets its page, so the logout touched one session and not the server.
    EXPECT_EQ(locationOf(fetch(server, "/charpane.php", "def456")), "");

    // Maintenance comes before the login check: a logged-in session and a login post are both sent
    // away.
    server.setConfig({{"maintenance", true}});
    EXPECT_EQ(locationOf(fetch(server, "/charpane.php", "def456")), "maint.php");
    EXPECT_EQ(locationOf(fetch(server, "/login.php", "def456", "POST", "loginname=Testchar&password=")), "maint.php");
    // The maintenance page itself must answer, or a client that follows the redirect would go
    // round in circles.
    EXPECT_EQ(fetch(server, "/maint.php").substr(0, 15), "HTTP/1.1 200 OK");
    server.setConfig({{"maintenancepage", "elsewhere.php"}});
    EXPECT_EQ(locationOf(fetch(server, "/login.php", "def456", "POST", "loginname=Testchar&password=")),
              "elsewhere.php");
}

TEST(StandinServer, HashLoginSetsTheSessionCookieFirst) {
    StandinServer server;
    const std::string answer = fetch(server, "/login.php", "", "POST", hashLoginBody("Newchar"));
    const auto cookies = firstGroups("Set-Cookie: ([^\r]*)\r\n", answer);
    // The lines below index into these lists, so a wrong size has to end the test here.
    ASSERT_EQ(cookies.size(), 2u) << answer;
    // The "^" ties the match to the start of the first cookie, so the order of the two is checked
    // too.
    const auto sessionId = firstGroups("^PHPSESSID=([0-9a-z]+); ", cookies[0]);
    ASSERT_EQ(sessionId.size(), 1u) << cookies[0];
    EXPECT_EQ(answer.substr(0, 18), "HTTP/1.1 302 Found");
    EXPECT_EQ(locationOf(answer), "main.php");

    // The new id is used as a browser would use it, to show that the cookie belongs to a session
    // that is logged in.
    const auto status = nlohmann::json::parse(bodyOf(fetch(server, "/api.php?what=status&" + apiFor, sessionId[0])));
    EXPECT_EQ(status["name"], "Newchar");
    EXPECT_EQ(server.sessions()[sessionId[0]]["character"], "Newchar");
}

TEST(StandinServer, LoginFailuresAnswerTheLoginPageWithoutACookie) {
    StandinServer server;
    server.setSession({{"id", "abc123"}, {"password", "hunter2"}});
    // In turn: the password left to the helper's default, a wrong password, empty fields, the
    // right password sent plain instead of hashed, and a login with an empty name followed by a
    // further loginname field.
    const std::vector<std::string> refusedBodies = {
        hashLoginBody("Testchar"), hashLoginBody("Testchar", "hunter3", "aa"),
        "loginname=&password=", "loginname=Testchar&password=hunter2", hashLoginBody("") + "&loginname=Testchar"};
    for (const std::string& body : refusedBodies) {
        const std::string refused = fetch(server, "/login.php", "", "POST", body);
        EXPECT_EQ(refused.substr(0, 15), "HTTP/1.1 200 OK") << body;
        EXPECT_EQ(refused.find("Set-Cookie"), std::string::npos) << body;
        EXPECT_NE(refused.find("<p>Login failed.</p>"), std::string::npos) << body;
    }
    // The same call as the refused one with "hunter3" but for the password, so the refusal there
    // was due to the password.
    EXPECT_EQ(locationOf(fetch(server, "/login.php", "", "POST", hashLoginBody("Testchar", "hunter2", "aa"))),
              "main.php");
}

TEST(StandinServer, ApiStatusFollowsSessionChanges) {
    StandinServer server;
    const std::string path = "/api.php?what=status,inventory&" + apiFor;
    const std::string first = bodyOf(fetch(server, path));
    const auto before = nlohmann::json::parse(first);
    EXPECT_EQ(before["status"]["name"], "Testchar");
    // By default the numbers arrive as JSON strings; "numbers" set to "number" below turns them
    // into JSON numbers.
    EXPECT_EQ(before["status"]["ascensions"], "12");
    EXPECT_EQ(before["status"]["rollover"], "1700000000");
    EXPECT_EQ(before["status"]["turnsthisrun"], "345");
    EXPECT_TRUE(before["status"]["lastadv"]["name"].is_string());
    EXPECT_TRUE(before["status"]["lastadv"]["link"].is_string());
    // Looked for in the raw text, because parsing would hide the order of the items and the
    // spacing.
    EXPECT_NE(first.find(R"("inventory":{"25":"3","1003":"7"})"), std::string::npos) << first;

    // One call changes several members, and the view it returns already shows the new values.
    const auto view = server.setSession({{"id", "abc123"},
                                         {"numbers", "number"},
                                         {"ascensions", 13},
                                         {"rollover", 1700086400},
                                         {"inventory", {{"1", 2}}}});
    EXPECT_EQ(view["ascensions"], 13);
    const auto after = nlohmann::json::parse(bodyOf(fetch(server, path)));
    EXPECT_EQ(after["status"]["ascensions"], 13);
    EXPECT_EQ(after["status"]["rollover"], 1700086400);
    // The given inventory replaces the old one: items 25 and 1003 are gone, not merged with item
    // 1.
    EXPECT_EQ(after["inventory"], nlohmann::json({{"1", 2}}));

    EXPECT_EQ(nlohmann::json::parse(bodyOf(fetch(server, "/api.php?what=item&" + apiFor + "&id=25")))["name"],
              "meat paste");
    // An unknown item answers an empty array, not an object and not an error.
    EXPECT_EQ(bodyOf(fetch(server, "/api.php?what=item&" + apiFor + "&id=99")), "[]");
    EXPECT_FALSE(nlohmann::json::accept(bodyOf(fetch(server, "/api.php?what=status"))));
    // A text where a number belongs is refused by the call itself, so a mistake in a test shows at
    // once.
    EXPECT_THROW(server.setSession({{"id", "abc123"}, {"turnsplayed", "many"}}), std::runtime_error);
}

TEST(StandinServer, PagesMatchThePatternsTheSystemReads) {
    StandinServer server;
    // The two patterns tell the two forms of the character's name apart. Each session below must
    // match one of them and not the other.
    const std::string bold = "<a [^>]*href=\"charsheet.php\"><b>([^<]+)</b></a>";
    const std::string plain = "<a [^>]*href=\"charsheet.php\">([^<]+)</a>";
    const std::string row = "<tr><td align=right>";
    // The comma belongs to the class because the game groups digits: 1002 days arrive as "1,002".
    const std::string days = "</td><td><b>([0-9,]+)</b></td></tr>";
    const std::string anchor = "<div style='overflow: auto'><center><table";
    // The pwd is read from the session, since the chat command answers without the player link
    // when it is wrong, as the case with "pwd=0" shows.
    const std::string whois =
        "/submitnewchat.php?pwd=" + server.sessions()["abc123"]["pwd"].get<std::string>() + "&graf=%2Fwhois+Otherchar";
    struct Case {
        std::string session, target, pattern;
        // An empty list expects no match at all, which is how a missing row is checked.
        std::vector<std::string> groups;
    };
    // The character sheet has two shapes. The session with 12 ascensions has separate rows for the
    // total and for this run, and the one without an ascension row has a plain "Days Played". Each
    // shape is also checked for the absence of the other's rows.
    const std::vector<Case> cases = {
        {"abc123", "/charpane.php", "var turnsplayed = ([0-9,]+);", {"12345"}},
        {"abc123", "/charpane.php", "var turnsthisrun = ([0-9,]+);", {"345"}},
        {"abc123", "/charpane.php", "var rollover = ([0-9,]+);", {"1700000000"}},
        {"abc123", "/charpane.php", "var pwdhash = \"([0-9a-f]+)\";", {"e99a18c428cb38d5f260853678922e03"}},
        {"abc123", "/charpane.php", bold, {"Testchar"}},
        {"abc123", "/charpane.php", plain, {}},
        {"def456", "/charpane.php", plain, {"Otherchar"}},
        {"def456", "/charpane.php", bold, {}},
        {"abc123", "/charsheet.php", ">Ascensions:</a></td><td><b>([0-9,]+)</b></td></tr>", {"12"}},
        {"abc123", "/charsheet.php", row + "Days Played \\(total\\):" + days, {"1,002"}},
        {"abc123", "/charsheet.php", row + "Days Played \\(this run\\):" + days, {"5"}},
        {"abc123", "/charsheet.php", row + "Days Played:" + days, {}},
        {"abc123", "/charsheet.php", row + "Sign:</td><td><b>([^<]+)</b></td></tr>", {"Wallaby"}},
        {"abc123", "/charsheet.php", row + "Path:</td><td><b>([^<]+)</b></td></tr>", {}},
        {"def456", "/charsheet.php", ">Ascensions:</a></td><td><b>([0-9,]+)</b></td></tr>", {}},
        {"def456", "/charsheet.php", row + "Days Played \\(total\\):" + days, {}},
        {"def456", "/charsheet.php", row + "Days Played:" + days, {"17"}},
        {"abc123", whois, "<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">", {"7654321"}},
        {"abc123", "/submitnewchat.php?pwd=0&graf=%2Fwhois+Otherchar", "showplayer.php\\?who=([0-9]+)", {}},
        // The message box's anchor, with the anchor text as the one group.
        {"abc123", "/adventure.php?snarfblat=15", "^.+(" + anchor + ").+</body></html>.*$", {anchor}},
        {"abc123", "/charsheet.php", "^.+(" + anchor + ").+</body></html>.*$", {anchor}},
    };
    // The patterns run over the whole answer with its header, so the "^.+" of the last cases
    // begins at the status line.
    for (const auto& c : cases)
        EXPECT_EQ(firstGroups(c.pattern, fetch(server, c.target, c.session)), c.groups)
            << c.session << " " << c.target << " " << c.pattern;
    // The Path row was missing for the other session above; it appears once the session has a
    // path.
    server.setSession({{"id", "def456"}, {"path", "Bees Hate You"}});
    EXPECT_EQ(firstGroups(row + "Path:</td><td><b>([^<]+)</b></td></tr>", fetch(server, "/charsheet.php", "def456")),
              std::vector<std::string>{"Bees Hate You"});
}

TEST(StandinServer, GamePagesEchoWhatArrived) {
    StandinServer server;
    // The query and the form are both filled, to show that the page keeps them apart and decodes
    // the "+" to a space.
    const std::string page = fetch(server, "/main.php?a=1", "abc123", "POST", "b=x+y");
    EXPECT_NE(page.find("{&quot;method&quot;: &quot;POST&quot;, &quot;path&quot;: &quot;/main.php&quot;, "
                        "&quot;query&quot;: [[&quot;a&quot;, &quot;1&quot;]], "
                        "&quot;form&quot;: [[&quot;b&quot;, &quot;x y&quot;]]}"),
              std::string::npos)
        << page;
}

TEST(StandinServer, ActionBarKeepsTheStoredTextForTheCharacter) {
    StandinServer server;
    // The member stands there twice on purpose: a server that parsed the bar and printed it again
    // would lose one of them.
    const std::string bar = R"({"pages":[],"quelvane state":1,"quelvane state":{"x":"y"}})";
    const std::string stored =
        fetch(server, "/actionbar.php", "abc123", "POST",
              "action=set&for=quelvane+2.21b-testing+by+Ostrel&format=json&bar=" + formEncode(bar));
    EXPECT_EQ(bodyOf(stored), R"({"ok":true})");
    // A second session of the same character reads what the first one stored, so the bar belongs
    // to the character and not to the session.
    server.setSession({{"id", "second1"}, {"character", "Testchar"}});
    const std::string fetchPath = "/actionbar.php?action=fetch&for=quelvane+2.21b-testing+by+Ostrel&format=json";
    EXPECT_EQ(bodyOf(fetch(server, fetchPath, "second1")), bar);
    // Another character does not see that bar, but still gets an object that can be parsed.
    EXPECT_TRUE(nlohmann::json::parse(bodyOf(fetch(server, fetchPath, "def456"))).is_object());
}

TEST(StandinServer, TheAfterlifeBeginsTheNextRunOnlyWhenAsked) {
    StandinServer server;
    EXPECT_NE(fetch(server, "/afterlife.php").find("<title>The Afterlife</title>"), std::string::npos);
    // Looking at the page does not ascend; the count is still the 12 it began with.
    EXPECT_EQ(server.sessions()["abc123"]["ascensions"], 12);
    EXPECT_NE(fetch(server, "/afterlife.php?action=ascend").find("<div style='overflow: auto'><center><table"),
              std::string::npos);
    const nlohmann::json view = server.sessions()["abc123"];
    // Ascending adds one to the count and restarts the turns and days of the run, while the turns
    // played in total go on.
    EXPECT_EQ(view["ascensions"], 13);
    EXPECT_EQ(view["turnsthisrun"], 0);
    EXPECT_EQ(view["turnsplayed"], 12345);
    EXPECT_EQ(view["daythisrun"], 1);
}

TEST(StandinScenarios, AnswerWithTheExactBytesTheyPromise) {
    StandinServer server;
    // The start shared by the plain answers; each case adds its own framing headers and the blank
    // line.
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    // The last page of the redirect chain repeats the Cookie and Host it was sent. The requests
    // here carry no cookie, so that line ends after its space.
    const std::string done =
        "redirect chain done after 2 steps\nCookie: \nHost: 127.0.0.1:" + std::to_string(server.port()) + "\n";
    struct Case {
        std::string target, answer;
    };
    // Chunk sizes are hexadecimal: the 17 letters up to "q" go out as "10", which is 16, and "1".
    // With "cut" a chunk of 6 is announced and the answer stops after 3 bytes; with "missing=4" a
    // body of 3 bytes announces 7. The redirect chain counts in "k": with n=2 the first request
    // leads to k=2, and k=3 is past the end and answers the final page.
    const std::vector<Case> cases = {
        {"/scenario/chunked?te=Chunked&body=hello", text + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"/scenario/chunked?te=CHUNKED&body=abcdefghijklmnopq&ext=x%3D1&trailer=X-Sum:%202",
         text +
             "Transfer-Encoding: CHUNKED\r\n\r\n10;x=1\r\nabcdefghijklmnop\r\n1;x=1\r\nq\r\n0;x=1\r\nX-Sum: 2\r\n\r\n"},
        {"/scenario/chunked?body=abcdef&cut=1", text + "Transfer-Encoding: chunked\r\n\r\n6\r\nabc"},
        {"/scenario/nolength?body=abc", text + "\r\nabc"},
        {"/scenario/short?body=abc&missing=4", text + "Content-Length: 7\r\n\r\nabc"},
        {"/scenario/length?body=hello&length=5abc", text + "Content-Length: 5abc\r\n\r\nhello"},
        {"/scenario/continue?body=ok", "HTTP/1.1 100 Continue\r\n\r\n" + text + "Content-Length: 2\r\n\r\nok"},
        {"/scenario/status?code=204", "HTTP/1.1 204 No Content\r\n\r\n"},
        {"/scenario/status?code=304", "HTTP/1.1 304 Not Modified\r\n\r\n"},
        {"/scenario/status?code=500&reason=&body=x",
         "HTTP/1.1 500 \r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\nx"},
        {"/scenario/version?body=old", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nold"},
        {"/scenario/badstatus?kind=oneword&body=b",
         "HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\nb"},
        {"/scenario/badstatus?kind=twochar&body=b",
         "HTTP/1.1 20 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\nb"},
        {"/scenario/badstatus?kind=unknown&body=b",
         "HTTP/1.1 999 Unknown\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\nb"},
        {"/scenario/raw?bytes=HTTP/1.1%20200%20OK%0A%0Ax", "HTTP/1.1 200 OK\n\nx"},
        {"/scenario/redirect?n=2",
         "HTTP/1.1 302 Found\r\nSet-Cookie: step1=done1; path=/\r\n"
         "Location: scenario/redirect?n=2&k=2&code=302&style=relative\r\nContent-Length: 0\r\n\r\n"},
        {"/scenario/redirect?n=2&k=3", text + "Content-Length: " + std::to_string(done.size()) + "\r\n\r\n" + done},
        {"/scenario/setcookie?cookie=PHPSESSID%3Dabc123&location=http://127.0.0.1:1/main.php",
         "HTTP/1.1 302 Found\r\nSet-Cookie: PHPSESSID=abc123\r\nLocation: http://127.0.0.1:1/main.php\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"/scenario/drop", ""},
    };
    // Both methods must get the same bytes. The form field goes out with POST alone and must not
    // change the answer, so the scenarios go by the query.
    for (const auto& c : cases)
        for (const std::string method : {"GET", "POST"})
            EXPECT_EQ(rawExchange(server.port(), request(server, method, c.target, "", "unused=1")), c.answer)
                << method << " " << c.target;
}

TEST(StandinScenarios, ExpectationFailedIsFollowedByOkOnTheSameConnection) {
    StandinServer server;
    // It has no "Connection: close", so the connection stays open for the request after it.
    const std::string first = "GET /scenario/417?times=2&body=ok HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string answer =
        rawExchange(server.port(), first + first + request(server, "GET", "/scenario/417?body=ok"));
    const std::string refused = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(answer, refused + refused + "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
    const auto journal = server.journal();
    ASSERT_EQ(journal.size(), 3u);
    // The first and the third request share a connection, so the refusals did not close it.
    EXPECT_EQ(journal[0]["connection"], journal[2]["connection"]);
}

TEST(StandinScenarios, AbsoluteRedirectReachesTheSecondHost) {
    StandinServer server({"--host", "0.0.0.0"});
    const std::string port = std::to_string(server.port());
    const std::string location = locationOf(
        rawExchange(server.port(), request(server, "GET", "/scenario/redirect?n=1&style=absolute&host=127.0.0.2")));
    const std::string prefix = "http://127.0.0.2:" + port;
    // The chain keeps its own parameters in the target, so the next step knows its length and host
    // without a cookie. The test stops here if the prefix is not the expected one, as the next
    // statement cuts it off by length.
    ASSERT_EQ(location, prefix + "/scenario/redirect?n=1&k=2&code=302&style=absolute&host=127.0.0.2");
    const std::string done = rawExchange(server.port(),
                                         "GET " + location.substr(prefix.size()) +
                                             " HTTP/1.1\r\nHost: 127.0.0.2:" + port + "\r\nConnection: close\r\n\r\n",
                                         5s, SendingSide::keptOpen, "127.0.0.2");
    EXPECT_NE(done.find("redirect chain done after 1 steps\n"), std::string::npos) << done;
    const auto journal = server.journal();
    ASSERT_EQ(journal.size(), 2u);
    // The journal notes the address a connection came in on, which shows that the second step
    // really reached the other host.
    EXPECT_EQ(journal[0]["local"], "127.0.0.1:" + port);
    EXPECT_EQ(journal[1]["local"], "127.0.0.2:" + port);
}

TEST(StandinScenarios, DelayAndSilenceTakeTheirTime) {
    StandinServer server;
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(bodyOf(rawExchange(server.port(), request(server, "GET", "/scenario/delay?ms=300&body=late"))), "late");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);

    RawConnection silent(server.port());
    before = std::chrono::steady_clock::now();  // the silence begins once the request is there
    silent.send(request(server, "GET", "/scenario/silent?s=1"));
    // The first read runs out while the connection is open and silent. The second one then sees
    // the close after about a second, without a single byte.
    EXPECT_THROW(silent.readUntilClose(500ms), std::runtime_error);
    EXPECT_EQ(silent.readUntilClose(2s), "");
    // A little under the full second, to leave room for the clocks of two processes.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 900ms);
}

TEST(StandinJournal, RecordsHeadersInOrderAndBodyBytes) {
    StandinServer server;
    // The length is given because the bytes are what counts: 6 plain characters, 0xE9 and 0x01. A
    // lone 0xE9 is not valid UTF-8, so this tests a body that is no proper text.
    const std::string body = std::string("a=1&b=\xe9\x01", 8);
    // Unusual order, mixed letter case and blanks around a value show what the journal keeps:
    // names and order stay, the outer blanks go.
    const std::string head =
        "POST /main.php?q=1 HTTP/1.1\r\nzeta: 1\r\nHost: h\r\nAlpha:  two words \r\n"
        "Cookie: PHPSESSID=abc123\r\nContent-Length: 8\r\nConnection: close\r\n\r\n";
    server.setSession({{"id", "abc123"}, {"turnsplayed", 12346}});
    // The wall clock, not the steady one, because the journal's times are compared with it as
    // seconds since the epoch.
    const auto before = std::chrono::system_clock::now();
    rawExchange(server.port(), head + body);
    const auto journal = server.journal();
    // The setSession call before the exchange left no entry, so tests may change the server
    // without disturbing their counts.
    ASSERT_EQ(journal.size(), 1u) << journal.dump();
    const auto& entry = journal[0];
    EXPECT_EQ(entry["request_line"], "POST /main.php?q=1 HTTP/1.1");
    EXPECT_EQ(entry["method"], "POST");
    EXPECT_EQ(entry["target"], "/main.php?q=1");
    EXPECT_EQ(entry["headers"], nlohmann::json::parse(R"([["zeta","1"],["Host","h"],["Alpha","two words"],
        ["Cookie","PHPSESSID=abc123"],["Content-Length","8"],["Connection","close"]])"));
    // The journal is JSON, so a body with such bytes is brought back with StandinServer::bytes
    // before it is compared.
    EXPECT_EQ(StandinServer::bytes(entry["body"]), body);
    const double since = std::chrono::duration<double>(before.time_since_epoch()).count();
    EXPECT_GE(entry["time"].get<double>(), entry["accepted"].get<double>());
    // A hundredth of a second allows for rounding between the two clocks.
    EXPECT_GE(entry["accepted"].get<double>(), since - 0.01);

    const auto connections = server.connections();
    ASSERT_EQ(connections.size(), 1u) << connections.dump();
    EXPECT_EQ(connections[0]["id"], entry["connection"]);
    EXPECT_EQ(connections[0]["requests"], 1);
    server.reset();
    EXPECT_TRUE(server.journal().empty());
}

TEST(StandinServer, ServesFiftyConnectionsAtOnce) {
    StandinServer server;
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < 50; ++i) connections.push_back(std::make_unique<RawConnection>(server.port()));
    // No "Connection: close", so the connections stay open side by side and the reads wait for the
    // body instead of the close.
    const std::string get = "GET /scenario/delay?ms=200&body=done HTTP/1.1\r\nHost: h\r\n\r\n";
    const auto before = std::chrono::steady_clock::now();
    // All the requests are sent before the first answer is read. One after another, 50 delays of
    // 200 ms would take 10 seconds, far over the limit of 3.
    for (auto& c : connections) c->send(get);
    for (auto& c : connections) EXPECT_NE(c->readUntil("\r\n\r\ndone", 5s).find("200 OK"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);  // served side by side, not one after another
    std::set<int> ids;
    for (const auto& entry : server.journal()) ids.insert(entry["connection"].get<int>());
    // Distinct ids show that no two requests shared a connection.
    EXPECT_EQ(ids.size(), 50u);
}

TEST(StandinServer, KeepsAnIdleConnectionOpen) {
    StandinServer server;
    RawConnection connection(server.port());
    const std::string get = "GET /main.php HTTP/1.1\r\nHost: h\r\nCookie: PHPSESSID=abc123\r\n\r\n";
    connection.send(get);
    // Reads to the end of the page, so that the next read cannot take the rest of this answer for
    // the second one.
    connection.readUntil("</body></html>");
    std::this_thread::sleep_for(3s);
    connection.send(get);
    EXPECT_NE(connection.readUntil("</body></html>").find("HTTP/1.1 200 OK"), std::string::npos);
    const auto journal = server.journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0]["connection"], journal[1]["connection"]);
    // A null here means that the server has not closed the connection, even after the second
    // answer.
    EXPECT_TRUE(server.connections()[0]["closed"].is_null());
}

}  // namespace
}  // namespace quelvane
