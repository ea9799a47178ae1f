// The built proxy logs players in on the stand-in game server: the hash login relayed and the
// session registered with its state, two characters one after the other in one browser, failed
// logins, automate.lua's login step, the settings kept on the game server from one data directory
// to the next, chat through chat.lua, and the compression of older logs, which loses nothing
// however it is interrupted.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "State.h"
#include "support/Bzip2.h"
#include "support/HashLogin.h"
#include "support/ProxyUnderTest.h"

namespace quelvane {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::Value;

using namespace std::chrono_literals;

// Compared with ==, so the order counts as well as the text, and one extra header line fails the
// test.
const std::vector<std::string> standardHeaders = {"Content-Type: text/html; charset=UTF-8", "Cache-Control: no-cache"};

// Takes its list by value and appends to that copy. The game's own lines therefore come first:
// three lines passed in give five, with Cache-Control last.
std::vector<std::string> withStandardHeaders(std::vector<std::string> lines) {
    lines.insert(lines.end(), standardHeaders.begin(), standardHeaders.end());
    return lines;
}

class LoginEndToEnd : public ::testing::Test {
protected:
    // start() is left out on purpose: one test writes a state file before it, and the compression
    // tests write logs first and may start the proxy under a wrapper command.
    LoginEndToEnd() { installMarkingScripts(proxy.work.path()); }

    // The browser's login POST, with the browser's old session cookie when it has one.
    ProxyAnswer login(const std::string& name, const std::string& oldSession = "",
                      const std::string& password = "secret") const {
        // The second argument is the session cookie and the third the form. The form is built from
        // the password given here, so a wrong password is still sent as a hash login and it is the
        // game that refuses it.
        return proxy.request("/login.php", oldSession, hashLoginBody(name, password));
    }

    static std::string sessionIdOf(const ProxyAnswer& answer) {
        // The qualification is needed: inside the class the plain name finds this member first,
        // and the call would recurse without end.
        std::string id = quelvane::sessionIdOf(answer);
        // Records the failure without leaving the function, since gtest's fatal assertions need a
        // void return type. The caller goes on with an empty id.
        if (id.empty()) ADD_FAILURE() << "no session cookie in the answer";
        return id;
    }

    std::pair<std::optional<std::string>, std::optional<int64_t>> registered(const std::string& sessionId) const {
        // Opened anew at each call, while the proxy may be running, so the answer is what the file
        // holds at that moment.
        Database sessions(proxy.data.path() + "state/sessions.sqlite3");
        // Sessions are looked up by the MD5 of their id, not by the id. The pair is the
        // character's name and ascension number, such as "Testchar" and 13.
        return lookupSessionCharacter(sessions, md5Hex(sessionId));
    }

    // The proxy's output once it holds `marker`.
    std::string outputWith(const std::string& marker, std::chrono::milliseconds limit = 20s) {
        std::string output;
        EXPECT_TRUE(eventually([&] { return Value(output = proxy.output(), HasSubstr(marker)); }, limit))
            << "no " << marker << " in:\n"
            << output;
        return output;
    }

    ProxyUnderTest proxy;
};

// Whatever carries a password to the game, or has no field for it, gets the rejection page.
TEST_F(LoginEndToEnd, AClearTextPasswordIsRefusedBeforeAnythingIsSent) {
    proxy.start();
    struct Case {
        std::string target;
        std::optional<std::string> form;
    };
    for (const Case& c : std::vector<Case>{
             {"/login.php", "loginname=Testchar&password=secret"},
             {"/login.php", "loginname=Testchar&challenge=a&response=b"},
             {"/login.php", "loginname=Testchar&password=&password=secret"},
             {"/login.php?password=secret", hashLoginBody("Testchar")},
             {"/login.php?password=&password=secret", hashLoginBody("Testchar")},
             {"/login.php?loginname=Testchar&password=secret", std::nullopt},
         }) {
        SCOPED_TRACE(c.target + " " + c.form.value_or("(no form)"));
        ProxyAnswer answer = proxy.request(c.target, "", c.form);
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ");
        EXPECT_EQ(answer.headerLines, standardHeaders);
        EXPECT_EQ(answer.body,
                  "Non-secure login rejected. Non-secure login sends your password in cleartext and is a really bad "
                  "idea, especially for proxy connections. Enable javascript to use ZeV's safer hash-based login "
                  "system!");
    }
    // Only the page handler's own status requests went out before the road (sent on to the login
    // page, as the browser has no session).
    for (const nlohmann::json& entry : proxy.standin.journal()) {
        EXPECT_EQ(entry["method"], "GET") << entry["target"];
        EXPECT_THAT(entry["target"], Not(HasSubstr("secret")));
    }
    EXPECT_THAT(proxy.output(), Not(HasSubstr("Logging in...")));
    EXPECT_THAT(proxy.output(), Not(HasSubstr("secret")));
}

TEST_F(LoginEndToEnd, ALoginRegistersTheSessionAndTheNextPageHasItsState) {
    proxy.start();
    ProxyAnswer answer = login("Testchar");
    const std::string id = sessionIdOf(answer);
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 302 ");
    EXPECT_EQ(answer.headerLines, withStandardHeaders({"Set-Cookie: PHPSESSID=" + id + "; path=/; httponly",
                                                       "Set-Cookie: appserver=standin; path=/", "Location: game.php"}));
    EXPECT_THAT(answer.body, HasSubstr("<p>Testchar</p>")) << "the game's page after its own redirect";
    EXPECT_EQ(registered(id), std::make_pair(std::optional<std::string>("Testchar"), std::optional<int64_t>(13)));

    const std::string output = outputWith("login.php redirect\n");
    for (const std::string& line : std::vector<std::string>{
             "Logging in...", "Login fetch \"/login.php\", gave \"/main.php\"", "new_cookie: Just (not shown)",
             "login.php getting state",
             "Registering new login: (Just \"" + md5Hex(id) + "\",\"" + proxy.standin.baseUrl() + "\",\"Testchar\",13)",
             "Logging in as Testchar (ascension 13)", "loaded settings: nothing", "run automation scripts?: Nothing"})
        EXPECT_THAT(output, HasSubstr(line + "\n"));
    // automate.lua's login step ran, and what it set was stored.
    EXPECT_EQ(proxy.storedDay("Testchar")["automated"], "/login.php");

    ProxyAnswer next = proxy.request("/main.php", id);
    EXPECT_TRUE(next.body.starts_with("[printer /main.php state=yes visits=1][automate /main.php][intercept GET"))
        << next.body.substr(0, 300);
    EXPECT_THAT(next.body, HasSubstr("<p>Testchar</p>"));
    settledCounts(proxy.standin);

    // The cookie's value goes only to the browser and the game. The log writer writes in order,
    // so once the page's last line is there, so is every line of the login.
    EXPECT_TRUE(
        eventually([&] { return Value(slurp(proxy.work.file("timing-log.txt")), HasSubstr("printing: /main.php")); }));
    EXPECT_THAT(proxy.output(), Not(HasSubstr(id)));
    for (const char* log : {"debug-log.txt", "timing-log.txt", "http-log.txt", "files-downloaded.txt", "lua-log.txt"})
        EXPECT_THAT(slurp(proxy.work.file(log)), Not(HasSubstr(id))) << log;
}

TEST_F(LoginEndToEnd, ASecondCharacterInTheSameBrowserIsRegisteredWithItsOwnStatus) {
    proxy.start();
    const std::string first = sessionIdOf(login("Testchar"));
    // The first session's status cell now holds the first character's status.
    EXPECT_TRUE(proxy.request("/main.php", first).body.starts_with("[printer /main.php state=yes visits=1]"));
    settledCounts(proxy.standin);

    ProxyAnswer answer = login("Otherchar", first);
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 302 ");
    const std::string second = sessionIdOf(answer);
    EXPECT_EQ(registered(second), std::make_pair(std::optional<std::string>("Otherchar"), std::optional<int64_t>(1)));
    outputWith("Logging in as Otherchar (ascension 1)\n");

    ProxyAnswer next = proxy.request("/main.php", second);
    EXPECT_TRUE(next.body.starts_with("[printer /main.php state=yes visits=1]")) << next.body.substr(0, 300);
    EXPECT_THAT(next.body, HasSubstr("<p>Otherchar</p>"));
    settledCounts(proxy.standin);
    // Nothing of the second session went into the first character's state database.
    Database testchar(proxy.data.path() + "state/character-Testchar.state.sqlite3");
    EXPECT_TRUE(
        dbQuery(testchar, "SELECT name FROM sqlite_master WHERE name = ?;", {"session_" + md5Hex(second)}).empty());
    EXPECT_EQ(registered(first), std::make_pair(std::optional<std::string>("Testchar"), std::optional<int64_t>(13)));
}

TEST_F(LoginEndToEnd, AFailedLoginShowsTheGamesPageAndAnUnreadableStateKeepsOnlyTheGamesHeaders) {
    proxy.start();
    ProxyAnswer refused = login("Testchar", "", "wrong");
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 200 ");
    EXPECT_EQ(refused.headerLines, standardHeaders);
    // Printed, not processed: no page load is recorded for it.
    EXPECT_TRUE(refused.body.starts_with("[printer /login.php state=no visits=-]<html>"))
        << refused.body.substr(0, 300);
    EXPECT_THAT(refused.body, HasSubstr("<p>Login failed.</p>"));
    std::string output = outputWith("  url: " + proxy.standin.baseUrl() + "login.php\n");
    EXPECT_THAT(output, HasSubstr("new_cookie: Nothing\nError: No cookie from logging in!\n  headers: []\n"));

    // The game knows the character, but its name cannot name a state file.
    ProxyAnswer unreadable = login("Bad/Name");
    const std::string id = sessionIdOf(unreadable);
    EXPECT_EQ(unreadable.statusLine, "HTTP/1.1 302 ");
    EXPECT_EQ(unreadable.headerLines, withStandardHeaders({"Set-Cookie: PHPSESSID=" + id + "; path=/; httponly",
                                                           "Set-Cookie: appserver=standin; path=/"}));
    output = outputWith("Login error: ");
    EXPECT_THAT(output,
                HasSubstr("Error: Failed to read state. This can happen if you try to log in for the first time in a "
                          "day while in combat, in a choice adventure or in valhalla.\nLogin error: refusing a file "
                          "name component"));
    // What was done before the failure stays done.
    EXPECT_EQ(registered(id), std::make_pair(std::optional<std::string>("Bad/Name"), std::optional<int64_t>(1)));
    settledCounts(proxy.standin);
}

// The login's redirect ends on an answer with a Location and no cookie: the browser gets that
// Location in front of the standard headers.
TEST_F(LoginEndToEnd, ALoginAnsweredWithoutACookiePassesTheGamesKeptHeaders) {
    proxy.start();
    const std::string answered = "HTTP/1.1 200 OK\r\nLocation: main.php\r\nContent-Length: 15\r\n\r\ncome back later";
    const std::string page = "scenario/raw?bytes=" + formEscape(answered);
    proxy.standin.setConfig({{"maintenance", true}, {"maintenancepage", page}});
    ProxyAnswer answer = login("Testchar");
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ");
    EXPECT_EQ(answer.headerLines, withStandardHeaders({"Location: main.php"}));
    EXPECT_EQ(answer.body, "[printer /" + page + " state=no visits=-]come back later");
    const std::string output = outputWith("  url: " + proxy.standin.baseUrl() + page + "\n");
    EXPECT_THAT(output, HasSubstr("Error: No cookie from logging in!\n  headers: [(\"Location\",\"main.php\")]\n"));
}

TEST_F(LoginEndToEnd, AutomateLuaHasALoginStepUnlessTheCharacterSaysNo) {
    proxy.writeState("char-Otherchar.state", {{"run automation scripts", "no"}});
    proxy.start();
    EXPECT_EQ(login("Otherchar").statusLine, "HTTP/1.1 302 ");
    EXPECT_THAT(outputWith("login.php redirect\n"), HasSubstr("run automation scripts?: Just \"no\"\n"));
    EXPECT_FALSE(proxy.storedDay("Otherchar").contains("automated"));
    settledCounts(proxy.standin);

    FailingScript failing(proxy.work.path(), "automate");
    EXPECT_EQ(login("Testchar").statusLine, "HTTP/1.1 302 ");
    EXPECT_THAT(outputWith("Logging in as Testchar"), HasSubstr("automate.lua login error: error running code "
                                                                "(scripts/automate.lua):\nautomate.lua failing on "
                                                                "purpose\n\nstack traceback:"));
    settledCounts(proxy.standin);
}

TEST_F(LoginEndToEnd, SettingsStoredAtLogoutFollowTheCharacterToAFreshDataDirectory) {
    proxy.start();
    const std::string id = sessionIdOf(login("Testchar"));
    proxy.writeState("char-Testchar.state", {{"favourite", "blue"}});
    ProxyAnswer loggedOut = proxy.request("/logout.php", id);
    EXPECT_TRUE(loggedOut.body.starts_with("[printer /login.php state=yes")) << loggedOut.body.substr(0, 300);
    const nlohmann::json session = proxy.standin.sessions()[id];
    EXPECT_FALSE(session["loggedin"].get<bool>());
    const std::string bar = session["actionbar"];
    EXPECT_THAT(outputWith("stored settings on server ("),
                HasSubstr("stored settings on server (" + std::to_string(bar.size()) + " bytes.)\n"));
    EXPECT_EQ(nlohmann::json::parse(bar)["quelvane state"]["character"]["state"],
              "fromList [(\"favourite\",\"blue\")]");

    // The status refreshes of the logged-out session fail in the background; they end with it.
    proxy.kill();
    for (const auto& entry : std::filesystem::directory_iterator(proxy.data.path()))
        std::filesystem::remove_all(entry.path());
    proxy.start();
    EXPECT_EQ(login("Testchar").statusLine, "HTTP/1.1 302 ");
    outputWith("loaded settings: [\"account\",\"skills\",\"ascension flags\",\"day flags\"]\n");
    EXPECT_EQ(proxy.stateFile("char-Testchar.state"), (StringMap{{"favourite", "blue"}}));
    settledCounts(proxy.standin);
}

// An action bar that holds no JSON object costs the settings kept in it, never the login or the
// logout: the login goes on to "game.php" after automate.lua's login step, and the logout reaches
// the game, with a box on the page that tells the player.
TEST_F(LoginEndToEnd, AnActionBarWithoutAJsonObjectCostsOnlyTheSettings) {
    const std::string refused = "the action bar is not a JSON object";
    for (const std::string bar : {"[1,2]", "not json", ""}) {
        SCOPED_TRACE("action bar " + printValue(bar));
        for (const auto& entry : std::filesystem::directory_iterator(proxy.data.path()))
            std::filesystem::remove_all(entry.path());
        proxy.standin.setSession({{"id", "abc123"}, {"actionbar", bar}});
        proxy.start();
        ProxyAnswer answer = login("Testchar");
        const std::string id = sessionIdOf(answer);
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 302 ");
        EXPECT_EQ(answer.headerLines,
                  withStandardHeaders({"Set-Cookie: PHPSESSID=" + id + "; path=/; httponly",
                                       "Set-Cookie: appserver=standin; path=/", "Location: game.php"}));
        const std::string output = outputWith("login.php redirect\n");
        EXPECT_THAT(output, HasSubstr("loaded settings: failed: loadsettings: " + refused + "\n"));
        EXPECT_THAT(output, Not(HasSubstr("Login error")));
        EXPECT_EQ(proxy.storedDay("Testchar")["automated"], "/login.php");

        ProxyAnswer loggedOut = proxy.request("/logout.php", id);
        EXPECT_EQ(loggedOut.statusLine, "HTTP/1.1 200 ");
        const std::string failure = "Failed to store settings on server: storesettings: " + refused;
        EXPECT_THAT(loggedOut.body, HasSubstr("<pre style=\"color: red\">" + failure + "</pre>"));
        EXPECT_TRUE(loggedOut.body.starts_with("[printer /login.php state=yes")) << loggedOut.body.substr(0, 300);
        outputWith(failure + "\n");
        const nlohmann::json session = proxy.standin.sessions()[id];
        EXPECT_FALSE(session["loggedin"].get<bool>());
        EXPECT_EQ(session["actionbar"], bar) << "nothing was sent";
        // The status refreshes of the logged-out session fail in the background; they end with it.
        proxy.kill();
    }
}

TEST_F(LoginEndToEnd, ChatGoesThroughChatLuaAndSubmissionsPassUnchanged) {
    proxy.recordLogin("abc123", "Testchar", 13);
    proxy.start();
    auto direct = [&](const std::string& method, const std::string& target, const std::string& body) {
        return parseAnswer(
                   rawExchange(proxy.standin.port(),
                               method + " " + target +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=abc123\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body))
            .body;
    };
    const std::string poll = "/newchatmessages.php?lasttime=42";
    const std::string submit = "graf=hello+there&pwd=" + md5Hex("abc123");
    const std::string messages = direct("GET", poll, "");
    const std::string submitted = direct("POST", "/submitnewchat.php", submit);
    proxy.standin.reset();

    ProxyAnswer answer = proxy.request(poll, "abc123");
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ");
    EXPECT_TRUE(answer.headerLines.empty());
    EXPECT_EQ(answer.body,
              "[chat /newchatmessages.php Testchar params=[(\"lasttime\",\"42\"),(\"lasttime\",\"42\")]]" + messages);
    {
        FailingScript failing(proxy.work.path(), "chat");
        EXPECT_EQ(proxy.request(poll, "abc123").body, messages);
        const std::string output = outputWith("chat error: ");
        const std::string error = output.substr(output.find("chat error: "));
        EXPECT_TRUE(error.starts_with(
            "chat error: error running code (scripts/chat.lua):\nchat.lua failing on purpose\nstack traceback:"))
            << error;
        EXPECT_THAT(error, HasSubstr("in main chunk\n\n")) << "an empty line after the traceback";
    }
    answer = proxy.request("/submitnewchat.php", "abc123", submit);
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ");
    EXPECT_TRUE(answer.headerLines.empty());
    EXPECT_EQ(answer.body, submitted);

    // Chat loads no state and asks the game for nothing more.
    for (const nlohmann::json& entry : proxy.standin.journal()) {
        const std::string target = entry["target"];
        EXPECT_TRUE(target == poll || target == "/submitnewchat.php") << target;
    }
    EXPECT_THAT(proxy.output(), Not(HasSubstr("loadstate")));
}

class LogCompressionEndToEnd : public LoginEndToEnd {
protected:
    // The tests place logs before the proxy's first start, so the directory has to be made here.
    LogCompressionEndToEnd() { std::filesystem::create_directories(proxy.data.path() + "logs/detailed"); }

    std::string logPath(int ascension) const {
        return proxy.data.path() + "logs/detailed/Testchar-" + std::to_string(ascension) + "-detailed.txt";
    }
    void writeLog(int ascension, const std::string& bytes) const {
        std::ofstream(logPath(ascension), std::ios::binary) << bytes;
    }
    // The line that says so comes before the removal.
    bool logRemoved(int ascension) const {
        return eventually([&] { return !std::filesystem::exists(logPath(ascension)); });
    }
    // The uncompressed log as it was, or its copy with the same bytes.
    void expectNothingLost(int ascension, const std::string& bytes, const std::string& what) const {
        const std::string copy = logPath(ascension) + ".bz2";
        if (std::filesystem::is_regular_file(copy)) {
            EXPECT_EQ(bunzip(slurp(copy)), bytes) << what;
        } else {
            EXPECT_EQ(slurp(logPath(ascension)), bytes) << what;
        }
    }
};

TEST_F(LogCompressionEndToEnd, ALoginCompressesTheLogsOfEarlierAscensions) {
    const std::string earlier = "[(\"time\",\"first page\")]\n[(\"time\",\"second page\")]\n";
    writeLog(3, earlier);
    writeLog(13, "the current ascension's log\n");
    proxy.start();
    EXPECT_EQ(login("Testchar").statusLine, "HTTP/1.1 302 ");
    outputWith("compression ok, removing file " + logPath(3) + "\n");
    EXPECT_TRUE(logRemoved(3));
    EXPECT_EQ(bunzip(slurp(logPath(3) + ".bz2")), earlier);
    EXPECT_EQ(slurp(logPath(13)), "the current ascension's log\n");
    settledCounts(proxy.standin);
}

TEST_F(LogCompressionEndToEnd, ACompressionInterruptedAtAnyStepLosesNothing) {
    // Many pieces at a pause of 0.1 s each: time enough to interrupt each step.
    const std::string log = incompressibleBytes(320 * 1024);
    writeLog(3, log);
    const std::string copy = logPath(3) + ".bz2";
    // Tests run as root, so a read-only directory would not stop a write; a file size limit does
    // (with its signal ignored, the write fails with EFBIG).
    const std::vector<std::string> sizeLimit = {"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=131072 \"$@\"", "sh"};
    struct Case {
        std::string what;
        std::vector<std::string> wrapper;
        std::string step;  // the line after which the interruption comes
        std::function<void()> interrupt;
        std::string failure;  // what the pass reports, if it gets to
    };
    const std::vector<Case> cases = {
        {"killed while compressing", {}, "compressing ", [&] { proxy.kill(); }, ""},
        {"killed while checking", {}, "compressed ", [&] { proxy.kill(); }, ""},
        {"a write that fails", sizeLimit, "compressing ", [] {}, "File too large"},
        {"a name taken before the copy gets it",
         {},
         "compressed ",
         [&] { std::filesystem::create_directory(copy); },
         "compressOldLogs error: link "},
    };
    for (const Case& c : cases) {
        proxy.start(c.wrapper);
        EXPECT_EQ(login("Testchar").statusLine, "HTTP/1.1 302 ") << c.what;
        outputWith(c.step + logPath(3) + "\n");
        c.interrupt();
        if (!c.failure.empty()) {
            const std::string output = outputWith(c.failure);
            EXPECT_THAT(output, HasSubstr("compressOldLogs error: ")) << c.what;
            EXPECT_THAT(output, Not(HasSubstr("compression ok"))) << c.what;
        }
        proxy.kill();
        expectNothingLost(3, log, c.what);
        EXPECT_FALSE(std::filesystem::is_regular_file(copy)) << c.what;
        std::filesystem::remove_all(copy);
    }

    // The next login's pass, left alone, finishes the work.
    proxy.start();
    EXPECT_EQ(login("Testchar").statusLine, "HTTP/1.1 302 ");
    outputWith("compression ok, removing file " + logPath(3) + "\n");
    EXPECT_TRUE(logRemoved(3));
    expectNothingLost(3, log, "finished");
    settledCounts(proxy.standin);
}

}  // namespace
}  // namespace quelvane
