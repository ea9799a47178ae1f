// The whole system as a new player meets it: a fresh clone of this repository (its last commit),
// the README's command that sets up, builds and starts the proxy there, pointed at the stand-in
// game server by the README's settings; then headless Chromium through the proxy, step by step:
// log in, play, change a setting through a form that the player's printer.lua draws, store and
// load the settings, read the logs, die into the afterlife and ascend, log out. After each step
// the test looks at the page the player sees and at what the proxy wrote.
//
// The suite's name keeps it out of the "concurrency" runs: its proxy is the clone's own Release
// build, not the instrumented one.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EndToEnd/BrowserTools.h"
#include "State.h"
#include "support/ProxyUnderTest.h"

namespace quelvane {
namespace {

using testing::HasSubstr;
using testing::Value;

using namespace std::chrono_literals;

// The player's printer: on "/custom-settings" a form for the character's "greeting" with links
// that store and load the settings; on every other page with a readable state the game's page
// with a link to that form.
const char* const settingsFormPrinter = R"lua(
local function escaped(s)
  return (s:gsub("&", "&amp;"):gsub("<", "&lt;"):gsub(">", "&gt;"):gsub('"', "&quot;"))
end
if can_read_state() ~= "yes" then
  return text
end
local pwd = get_state("session", "pwd")
if path ~= "/custom-settings" then
  return (text:gsub("<body>", '<body><a id="settings" href="custom-settings?pwd=' .. pwd .. '">Settings</a>', 1))
end
local greeting = escaped(get_state("character", "greeting"))
return '<html><head><title>Settings</title></head><body>'
  .. '<p id="greeting">' .. greeting .. '</p>'
  .. '<form method="post" action="custom-settings">'
  .. '<input type="hidden" name="pwd" value="' .. pwd .. '">'
  .. '<input type="hidden" name="action" value="set state">'
  .. '<input type="hidden" name="stateset" value="character">'
  .. '<input type="hidden" name="name" value="greeting">'
  .. '<input name="value" value="' .. greeting .. '"><input type="submit" value="Save"></form>'
  .. '<a id="store" href="custom-store-settings?pwd=' .. pwd .. '">Store on the server</a> '
  .. '<a id="load" href="custom-load-settings?pwd=' .. pwd .. '">Load from the server</a>'
  .. '</body></html>'
)lua";

// The README's command that sets up, builds and starts the proxy: its first indented command line.
std::string readmeCommand(const std::string& readme) {
    std::istringstream lines(readme);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("    ./setup.sh")) return line.substr(4);
    throw std::runtime_error("the README shows no command that starts with ./setup.sh");
}

void runToEnd(ChildProcess& child, std::chrono::milliseconds limit) {
    const std::string output = child.readToEnd(limit);
    const std::optional<int> status = child.waitForExit();
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        throw std::runtime_error("the command failed; its output:\n" + output);
}

// The lines of the proxy's output that report a failure no step of the walk may cause.
std::vector<std::string> failureLines(const std::string& output) {
    const std::vector<std::string> failures = {
        "proxyError",  "mainError", "recverror",      "connection error",       "connchan error",
        "Login error", "lua error", "writelog error", "database action failed", "compressOldLogs error"};
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        for (const std::string& failure : failures)
            if (line.starts_with(failure)) found.push_back(line);
    return found;
}

// The proxy as the README starts it, in a process group of its own, so that whatever the command
// runs when the test ends (the build, or the proxy) ends with it. The command runs in the
// background of a shell that reads the test's input: when the test goes, however it ends, its end
// of the input closes and the shell ends the group; when the command ends first, so does the group.
class ReadmeProxy {
public:
    ReadmeProxy(const std::string& clone, const std::string& command, const std::string& gameServer,
                const std::string& dataDirectory)
        : process_({"sh", "-c", "exec 2>&1; (sh -c \"$0\"; kill 0) & read -r _; kill 0", command}, clone,
                   {{"QUELVANE_SERVER", gameServer},
                    {"QUELVANE_DIRECTORY", dataDirectory},
                    {"QUELVANE_PORT", std::to_string(port_)},
                    {"QUELVANE_LISTEN", std::nullopt},
                    {"QUELVANE_FAKE_LATENCY", std::nullopt},
                    // nproc, which sets the build's jobs, gives this machine's share of the tests.
                    {"OMP_THREAD_LIMIT", "8"}},
                   {true, true}) {}

    // Waits until the build is done and the proxy serves; fails with the command's output when the
    // command ends first or `limit` passes.
    void waitUntilServing(std::chrono::seconds limit) {
        const bool serving = eventually(
            [&] {
                (void)process_.outputSoFar();  // so that the build never waits on a full pipe
                if (process_.waitForExit(0ms)) throw std::runtime_error("the README's command ended:\n" + output());
                try {
                    return !rawExchange(port_, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5s)
                                .starts_with("HTTP/1.1 503");
                } catch (const std::system_error&) {
                    return false;  // not listening yet
                }
            },
            limit);
        if (!serving) throw std::runtime_error("the proxy does not serve; output so far:\n" + output());
    }

    std::string output() { return process_.outputSoFar(); }
    std::string site() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int port_ = loopback::closedPort();
    ChildProcess process_;
};

// The browser, one step at a time (tests/EndToEnd/browser/steps.js).
class SteppedBrowser {
public:
    SteppedBrowser(const std::string& node, const std::string& chromium)
        : process_({node, std::string(QUELVANE_SOURCE_DIR) + "/tests/EndToEnd/browser/steps.js", chromium},
                   profile_.path(), {}, {true, true}) {}

    ~SteppedBrowser() {
        process_.closeInput();  // the browser closes, then the driver ends
        (void)process_.waitForExit(10s);
    }

    struct Shown {
        std::string url;
        std::string html;
        std::string text;
    };

    Shown step(const nlohmann::json& step) {
        process_.writeInput(step.dump() + "\n");
        const nlohmann::json shown = nlohmann::json::parse(process_.readLine(60s));
        if (shown.contains("error")) throw std::runtime_error("step " + step.dump() + ": " + shown["error"].dump());
        return Shown{shown["url"], shown["html"], shown["text"]};
    }
    Shown go(const std::string& url) { return step({{"goto", url}}); }
    Shown click(const std::string& selector, const nlohmann::json& fill = nlohmann::json::object()) {
        return step({{"fill", fill}, {"click", selector}});
    }

private:
    TempDir profile_;
    ChildProcess process_;
};

class NewUserWalk : public ::testing::Test {
protected:
    StringMap stateFile(const std::string& name) const {
        ScopedEnv dataDir("QUELVANE_DIRECTORY", data.path());
        return readStateFile(name);
    }

    // The requested URLs of the ascension's page loads, once there are `count` of them.
    std::vector<std::string> pageloads(int ascension, size_t count) const {
        const std::string file =
            data.path() + "logs/raw/Testchar-" + std::to_string(ascension) + ".ascension-log.sqlite3";
        std::vector<std::string> urls;
        eventually([&] {
            if (!std::filesystem::exists(file)) return false;
            Database db(file);
            urls.clear();
            for (const DbRow& row : dbQuery(db, "SELECT requestedurl FROM pageloads ORDER BY idx;"))
                urls.push_back(row[0].value_or("NULL"));
            return urls.size() >= count;
        });
        return urls;
    }

    // The lines of the ascension's detailed log, once there are `count` of them.
    size_t detailedLogLines(int ascension, size_t count) const {
        const std::string file = data.path() + "logs/detailed/Testchar-" + std::to_string(ascension) + "-detailed.txt";
        size_t lines = 0;
        eventually([&] {
            lines = 0;
            for (char c : slurp(file)) lines += c == '\n' ? 1 : 0;
            return lines >= count;
        });
        return lines;
    }

    StandinServer standin;
    TempDir data;  // QUELVANE_DIRECTORY
};

TEST_F(NewUserWalk, AFreshCloneBuildsByTheReadmeAndPlaysThroughChromium) {
    const BrowserTools tools;
    QUELVANE_NEEDS_BROWSER_TOOLS(tools, true);
    const std::optional<std::string> git = findProgram("git");
    if (!git) GTEST_SKIP() << "git is not on PATH";
    ChildProcess isCheckout({*git, "-C", QUELVANE_SOURCE_DIR, "rev-parse", "HEAD"}, "/", {});
    if (isCheckout.readToEnd(10s).empty()) GTEST_SKIP() << QUELVANE_SOURCE_DIR << " is not a git checkout";

    // A blank in the path, as a player's directories may have.
    TempDir home;
    const std::string clone = home.file("my quelvane");
    ChildProcess cloning({*git, "clone", "--quiet", QUELVANE_SOURCE_DIR, clone}, home.path(), {});
    runToEnd(cloning, 60s);
    std::ofstream(clone + "/scripts/printer.lua") << settingsFormPrinter;
    // The browser driver this checkout's set-up installed, so that the clone's needs no download.
    std::filesystem::create_directory_symlink(tools.driver + "node_modules",
                                              clone + "/tests/EndToEnd/browser/node_modules");

    ReadmeProxy proxy(clone, readmeCommand(slurp(clone + "/README.md")), standin.baseUrl(), data.path());
    proxy.waitUntilServing(240s);
    const std::string site = proxy.site();
    SteppedBrowser browser(*tools.node, *tools.chromium);

    // The proxy's address: the game's login page, passed through.
    SteppedBrowser::Shown shown = browser.go(site);
    EXPECT_THAT(shown.html, HasSubstr("name=\"loginname\""));
    EXPECT_FALSE(std::filesystem::exists(data.path() + "state/char-Testchar.state"));

    // Logged in by the game's hash form: the session is registered and its state loaded.
    shown = browser.click("input[type=submit]",
                          {{"input[name=loginname]", "Testchar"}, {"input[name=password]", "secret"}});
    EXPECT_EQ(shown.url, site + "game.php");
    EXPECT_THAT(shown.text, HasSubstr("Testchar"));
    EXPECT_THAT(proxy.output(), HasSubstr("Logging in as Testchar (ascension 13)\n"));
    std::string session;
    const nlohmann::json sessions = standin.sessions();
    for (const auto& [id, view] : sessions.items())
        if (id != "abc123" && view["character"] == "Testchar") session = id;
    ASSERT_FALSE(session.empty());
    const std::string sessionFile = "session-" + md5Hex(session) + ".state";
    const std::string pwd = sessions.at(session).at("pwd");
    EXPECT_EQ(stateFile(sessionFile).at("ascension number"), "13");
    EXPECT_EQ(stateFile(sessionFile).at("pwd"), pwd);
    {
        ScopedEnv dataDir("QUELVANE_DIRECTORY", data.path());
        std::shared_ptr<Database> registry = openSessionsDatabase();
        EXPECT_EQ(lookupSessionCharacter(*registry, md5Hex(session)),
                  (std::pair<std::optional<std::string>, std::optional<int64_t>>{"Testchar", 13}));
    }
    EXPECT_EQ(pageloads(13, 1), std::vector<std::string>{"/game.php"});

    // Two turns in the Spooky Forest: each page is recorded with the status before it, once the
    // status after the page before has come.
    for (int turn : {1, 2}) {
        settledCounts(standin);
        standin.setSession({{"id", session}, {"turnsplayed", 12345 + turn}, {"turnsthisrun", 345 + turn}});
        shown = browser.go(site + "adventure.php?snarfblat=15");
        EXPECT_THAT(shown.html, HasSubstr("<a id=\"settings\" href=\"custom-settings?pwd=" + pwd + "\">"));
    }
    shown = browser.go(site + "main.php");
    EXPECT_EQ(pageloads(13, 4), (std::vector<std::string>{"/game.php", "/adventure.php?snarfblat=15",
                                                          "/adventure.php?snarfblat=15", "/main.php"}));
    EXPECT_EQ(detailedLogLines(13, 4), 4u);

    // The settings form: a value with markup and letters beyond ASCII, set through the form's POST.
    shown = browser.click("#settings");
    EXPECT_EQ(shown.url, site + "custom-settings?pwd=" + pwd);
    EXPECT_THAT(shown.html, HasSubstr("<p id=\"greeting\"></p>"));
    const std::string greeting = "Grüße & <b>hello</b>";
    shown = browser.click("input[type=submit]", {{"input[name=value]", greeting}});
    EXPECT_TRUE(shown.text.starts_with(greeting + "\n")) << shown.text;
    EXPECT_THAT(shown.html, HasSubstr("<p id=\"greeting\">Grüße &amp; &lt;b&gt;hello&lt;/b&gt;</p>"));
    EXPECT_EQ(stateFile("char-Testchar.state").at("greeting"), greeting);

    // Stored on the game, changed here, and loaded back from the game.
    shown = browser.click("#store");
    const std::string bar = standin.sessions()[session]["actionbar"];
    EXPECT_EQ(shown.text, "Stored " + std::to_string(bar.size()) + " bytes.");
    EXPECT_THAT(bar, HasSubstr("\"quelvane state\":{\"character\":{\"name\":\"Testchar\""));
    EXPECT_THAT(bar, HasSubstr("\"timestamp\":{\"turnsplayed\":\"12347\"}"));
    EXPECT_EQ(pageloads(13, 5),
              (std::vector<std::string>{"/game.php", "/adventure.php?snarfblat=15", "/adventure.php?snarfblat=15",
                                        "/main.php", "/actionbar.php"}));
    shown = browser.go(site + "custom-settings?pwd=" + pwd);
    shown = browser.click("input[type=submit]", {{"input[name=value]", "changed"}});
    EXPECT_TRUE(shown.text.starts_with("changed\n")) << shown.text;
    EXPECT_EQ(stateFile("char-Testchar.state").at("greeting"), "changed");
    shown = browser.click("#load");
    EXPECT_EQ(shown.text, R"(Settings loaded: ["account","skills","ascension flags","day flags"].)");
    EXPECT_EQ(stateFile("char-Testchar.state").at("greeting"), greeting);
    shown = browser.go(site + "custom-settings?pwd=" + pwd);
    EXPECT_TRUE(shown.text.starts_with(greeting + "\n")) << shown.text;

    // The log list links this ascension's log, whose summary has the two turns in the forest.
    shown = browser.go(site + "custom-logs");
    EXPECT_THAT(shown.html, HasSubstr("<td>Testchar</td><td><a href=\"custom-logs?which=Testchar-13\">13</a></td>"));
    shown = browser.click("a[href=\"custom-logs?which=Testchar-13\"]");
    EXPECT_EQ(shown.url, site + "custom-logs?which=Testchar-13");
    EXPECT_EQ(shown.html, "<html><head></head><body><pre>[346-347] The Spooky Forest</pre></body></html>");

    // The afterlife empties the session; ascending begins ascension 14, which the next page reads.
    shown = browser.go(site + "afterlife.php");
    EXPECT_THAT(shown.html, HasSubstr("<title>The Afterlife</title>"));
    EXPECT_TRUE(stateFile(sessionFile).empty());
    shown = browser.go(site + "afterlife.php?action=ascend");
    EXPECT_THAT(shown.html, HasSubstr("<title>Reborn</title>"));
    shown = browser.go(site + "main.php");
    EXPECT_THAT(shown.html, HasSubstr("<a id=\"settings\" href=\"custom-settings?pwd=" + pwd + "\">"));
    EXPECT_EQ(stateFile(sessionFile).at("ascension number"), "14");
    EXPECT_EQ(stateFile(sessionFile).at("day"), "1");
    EXPECT_TRUE(std::filesystem::exists(data.path() + "state/day-Testchar-14-1.state"));
    const std::vector<std::string> ended = pageloads(13, 7);
    EXPECT_EQ(std::vector<std::string>(ended.begin() + 5, ended.end()),
              (std::vector<std::string>{"/afterlife.php", "/afterlife.php?action=ascend"}));
    EXPECT_EQ(pageloads(14, 1), std::vector<std::string>{"/main.php"});
    EXPECT_EQ(detailedLogLines(14, 1), 1u);
    EXPECT_EQ(stateFile("char-Testchar.state").at("greeting"), greeting);

    // Logging out stores the settings of the new ascension on the game first.
    shown = browser.go(site + "logout.php");
    EXPECT_THAT(shown.html, HasSubstr("name=\"loginname\""));
    EXPECT_FALSE(standin.sessions()[session]["loggedin"].get<bool>());
    EXPECT_THAT(standin.sessions()[session]["actionbar"], HasSubstr("\"ascension\":{\"ascension\":\"14\""));

    // The text logs are in the working directory the README runs the proxy from.
    EXPECT_TRUE(eventually([&] {
        return Value(slurp(clone + "/debug-log.txt"), HasSubstr("] proxy handler: /custom-store-settings?pwd="));
    }));
    EXPECT_EQ(failureLines(proxy.output()), std::vector<std::string>{}) << proxy.output();
}

}  // namespace
}  // namespace quelvane
