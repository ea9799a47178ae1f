#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ChildProcess.h"
#include "support/Loopback.h"
#include "support/ProcFs.h"
#include "support/RawConnection.h"
#include "support/StandinServer.h"
#include "support/TempDir.h"

namespace quelvane {
namespace {

using namespace std::chrono_literals;

const std::string curlGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
const std::string warning =
    "WARNING: Trying to start without required files in the \"scripts\" directory.\n"
    "         Did you unzip the files correctly?\n";

// The first answer once the proxy listens and has left the loading state.
std::string firstAnswer(int port, const std::string& request = curlGet) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        try {
            std::string answer = rawExchange(port, request);
            if (answer.rfind("HTTP/1.1 503 ", 0) != 0) return answer;
        } catch (const std::system_error&) {
            // not listening yet
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no answer from the proxy");
        std::this_thread::sleep_for(20ms);
    }
}

// The built program in a fresh working directory, with a data directory of its own; the game's
// servers are loopback ports where nothing listens unless a test says otherwise.
class StartupTest : public ::testing::Test {
protected:
    // `prefix` goes in front of the program on the command line (a wrapper such as prlimit).
    std::unique_ptr<ChildProcess> start(const EnvChanges& changes = {}, std::vector<std::string> prefix = {}) {
        const std::string nowhere = std::to_string(loopback::closedPort());
        EnvChanges env = {
            {"QUELVANE_DIRECTORY", dataDir.path()},
            {"QUELVANE_PORT", std::to_string(port)},
            {"QUELVANE_MAIN_SERVER", "http://127.0.0.1:" + nowhere + "/"},
            {"QUELVANE_DEV_SERVER", "http://127.0.0.2:" + nowhere + "/"},
            {"QUELVANE_SERVER", std::nullopt},
            {"QUELVANE_LISTEN", std::nullopt},
            {"QUELVANE_FAKE_LATENCY", std::nullopt},
            {"QUELVANE_LUA_MEMORY_MB", std::nullopt},
        };
        for (const auto& change : changes) {
            std::erase_if(env, [&](const auto& entry) { return entry.first == change.first; });
            env.push_back(change);
        }
        prefix.push_back(program);
        return std::make_unique<ChildProcess>(prefix, workDir.path(), env);
    }

    void addScript() {
        std::filesystem::create_directories(workDir.file("scripts"));
        std::ofstream(workDir.file("scripts/process-page.lua")) << "return text\n";
    }

    TempDir workDir;
    TempDir dataDir;
    int port = loopback::closedPort();
    std::string program = QUELVANE_BINARY_DIR "/quelvane";
};

TEST_F(StartupTest, FirstLinesTellWhetherTheScriptsAreThere) {
    for (bool scripts : {false, true}) {
        SCOPED_TRACE(scripts);
        if (scripts) addScript();
        std::unique_ptr<ChildProcess> proxy = start();
        firstAnswer(port);  // it starts either way
        const std::string output = proxy->outputSoFar();
        EXPECT_EQ(output.rfind(scripts ? "Starting...\n" : warning, 0), 0u) << output;
        EXPECT_EQ(output.find("Starting...") == std::string::npos, !scripts) << output;
        EXPECT_TRUE(std::filesystem::exists(dataDir.path() + "state/sessions.sqlite3"));
    }
}

// The game server is down: the page fails, and the browser gets the failure's text.
TEST_F(StartupTest, APageRequestGetsTheErrorAnswer) {
    addScript();
    std::unique_ptr<ChildProcess> proxy = start();
    EXPECT_EQ(firstAnswer(port).rfind(
                  "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
                  "Error:\n\nopenTCPConnection: connect to 127.0.0.1:",
                  0),
              0u);
}

TEST_F(StartupTest, AFailedStartIsPrintedAndTheProcessEndsWithStatusOne) {
    Socket taken = loopback::listenLoopback(port);
    struct Case {
        EnvChanges settings;
        std::string mentioned;  // a part of the printed failure
    };
    for (const Case& c : std::vector<Case>{
             {{{"QUELVANE_PORT", "eighty"}}, "eighty"},
             {{{"QUELVANE_PORT", "80x"}}, "80x"},
             {{{"QUELVANE_PORT", std::to_string(port)}}, std::to_string(port)},  // already in use
             {{{"QUELVANE_LISTEN", "localhost"}}, "QUELVANE_LISTEN"},
             {{{"QUELVANE_LUA_MEMORY_MB", "lots"}}, "QUELVANE_LUA_MEMORY_MB is not a whole number above 0: \"lots\""},
             {{{"QUELVANE_LUA_MEMORY_MB", "0"}}, "QUELVANE_LUA_MEMORY_MB is not a whole number above 0: \"0\""},
             {{{"QUELVANE_LUA_MEMORY_MB", "-64"}}, "QUELVANE_LUA_MEMORY_MB is not a whole number above 0: \"-64\""},
             {{{"QUELVANE_LUA_MEMORY_MB", "17592186044416"}},
              "QUELVANE_LUA_MEMORY_MB is too large: \"17592186044416\", at most 17592186044415"},
             {{{"QUELVANE_LUA_MEMORY_MB", "99999999999999999999"}}, "QUELVANE_LUA_MEMORY_MB is too large: "},
         }) {
        SCOPED_TRACE(c.mentioned);
        std::unique_ptr<ChildProcess> proxy = start(c.settings);
        std::string output = proxy->readToEnd();
        std::optional<int> status = proxy->waitForExit();
        ASSERT_TRUE(status) << "still running; output: " << output;
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 1);

        const std::string mainError = "mainError: ";
        ASSERT_EQ(output.rfind(warning + mainError, 0), 0u) << output;
        std::string failure = output.substr(warning.size() + mainError.size());
        EXPECT_NE(failure.find(c.mentioned), std::string::npos) << failure;
        EXPECT_EQ(std::count(failure.begin(), failure.end(), '\n'), 2) << failure;
        EXPECT_TRUE(failure.ends_with("\nDone! (main finished)\n")) << failure;
    }
}

// What a crash left of whole-file writes goes at start-up, in every directory such files are
// written to; nothing else there is touched.
TEST_F(StartupTest, TemporaryFilesLeftByACrashAreRemoved) {
    addScript();
    const std::vector<std::string> directories = {dataDir.path() + "state/", dataDir.path() + "logs/detailed/",
                                                  workDir.file("cache/data/")};
    for (const std::string& directory : directories) {
        std::filesystem::create_directories(directory);
        for (const char* name : {"temp-fileQ1w2E3.tmp", "kept.txt", "x.sqlite3-wal", "x.sqlite3-shm"})
            std::ofstream(directory + name) << "a crash's leftovers";
    }
    std::unique_ptr<ChildProcess> proxy = start();
    firstAnswer(port);
    for (const std::string& directory : directories) {
        SCOPED_TRACE(directory);
        EXPECT_FALSE(std::filesystem::exists(directory + "temp-fileQ1w2E3.tmp"));
        for (const char* name : {"kept.txt", "x.sqlite3-wal", "x.sqlite3-shm"})
            EXPECT_TRUE(std::filesystem::exists(directory + name)) << name;
    }
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The IPv4 addresses a process listens on, as "127.0.0.1:18481".
std::set<std::string> listeningAddresses(pid_t pid) {
    std::set<std::string> sockets;  // the inodes of the process's sockets
    for (const std::string& held : descriptorsOf(pid)) {
        size_t at = held.find("socket:[");
        if (at != std::string::npos) sockets.insert(held.substr(at + 8, held.size() - at - 9));
    }
    std::set<std::string> addresses;
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state != "0A" || !sockets.contains(inode)) continue;
        in_addr address{static_cast<in_addr_t>(std::stoul(local.substr(0, 8), nullptr, 16))};
        addresses.insert(std::string(::inet_ntoa(address)) + ":" +
                         std::to_string(std::stoul(local.substr(9), nullptr, 16)));
    }
    return addresses;
}

TEST_F(StartupTest, ListensWhereTheSettingsSay) {
    struct Case {
        EnvChanges changes;
        std::string address;
    };
    const std::string p = std::to_string(port);
    for (const Case& c : std::vector<Case>{
             {{{"QUELVANE_PORT", "65537"}}, "127.0.0.1:1"},
             {{{"QUELVANE_PORT", std::to_string(port + 3 * 65536)}}, "127.0.0.1:" + p},
             {{{"QUELVANE_PORT", std::to_string(port - 65536)}}, "127.0.0.1:" + p},
             {{{"QUELVANE_PORT", " " + p}}, "127.0.0.1:" + p},
             {{{"QUELVANE_LISTEN", "0.0.0.0"}}, "0.0.0.0:" + p},
             {{{"QUELVANE_PORT", std::nullopt}}, "127.0.0.1:18481"},  // last: it may have to be skipped
         }) {
        SCOPED_TRACE(c.address);
        auto listen = [&] {  // the addresses the proxy listens on, and what it printed
            std::unique_ptr<ChildProcess> proxy = start(c.changes);
            std::set<std::string> listening;
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while ((listening = listeningAddresses(proxy->pid())).empty() &&
                   std::chrono::steady_clock::now() < deadline &&
                   proxy->outputSoFar().find("mainError: ") == std::string::npos)
                std::this_thread::sleep_for(10ms);
            return std::pair{listening, proxy->outputSoFar()};
        };
        // A fixed port (1, 18481) may be held for a moment by this test running in another build
        // beside this one: it is tried again until it is free, within a bound.
        auto [listening, output] = listen();
        for (const auto retryUntil = std::chrono::steady_clock::now() + 30s;
             output.find("Address already in use") != std::string::npos &&
             std::chrono::steady_clock::now() < retryUntil;
             std::tie(listening, output) = listen())
            std::this_thread::sleep_for(50ms);
        if (c.address.ends_with(":18481") && output.find("Address already in use") != std::string::npos)
            GTEST_SKIP() << "port 18481 is taken on this machine, so the default port is not checked";
        EXPECT_EQ(listening, std::set<std::string>{c.address}) << output;
    }
}

TEST_F(StartupTest, ManyConnectionsAtOnceAreAllAnsweredAndLeaveNoDescriptorsBehind) {
    StandinServer game;
    addScript();
    std::unique_ptr<ChildProcess> proxy = start({{"QUELVANE_MAIN_SERVER", game.baseUrl()}});
    firstAnswer(port);

    std::vector<RawConnection> browsers;
    for (int n = 0; n < 200; ++n) browsers.emplace_back(port);
    for (RawConnection& browser : browsers) browser.send(curlGet);
    for (RawConnection& browser : browsers) EXPECT_EQ(browser.readUntilClose(10s).rfind("HTTP/1.1 500 \r\n", 0), 0u);
    browsers.clear();

    // Standard input, output and error; the listening socket; the sessions database with its two
    // companions; the ten pooled game connections of the one session entry without a key. The
    // text logs, which stay open, apart.
    const size_t allowed = 3 + 1 + 3 + 10;
    std::vector<std::string> held;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
        std::this_thread::sleep_for(20ms);
        held = withoutCheckerPipes(proxy->pid(), descriptorsOf(proxy->pid()));
        std::erase_if(held, isTextLog);
    } while (held.size() > allowed && std::chrono::steady_clock::now() < deadline);
    EXPECT_LE(held.size(), allowed) << joinedLines(held);
    // Every exchange had a connection of its own; what stays open is the two pools of five.
    size_t open = 0;
    do {
        std::this_thread::sleep_for(20ms);
        const nlohmann::json connections = game.connections();
        open = std::count_if(connections.begin(), connections.end(),
                             [](const nlohmann::json& c) { return c["closed"].is_null(); });
    } while (open > 10 && std::chrono::steady_clock::now() < deadline + 5s);
    EXPECT_EQ(open, 10u) << "two connection managers of five each";
}

// The thread checker's options with its suppressions file copied into `dir`: a user other than the
// build's owner may not be able to read it where the source lies.
EnvChanges checkerOptionsReadableIn(const TempDir& dir) {
    const char* options = std::getenv("TSAN_OPTIONS");
    const std::string key = "suppressions='";
    std::string text = options ? options : "";
    const size_t from = text.find(key);
    if (from == std::string::npos) return {};
    const size_t start = from + key.size();
    const size_t length = text.find('\'', start) - start;
    const std::string copy = dir.file("ThreadSanitizer.supp");
    std::filesystem::copy_file(text.substr(start, length), copy, std::filesystem::copy_options::overwrite_existing);
    return {{"TSAN_OPTIONS", text.replace(start, length, copy)}};
}

TEST_F(StartupTest, RunningOutOfDescriptorsOrThreadsDelaysConnectionsButEndsNothing) {
    struct Case {
        std::vector<std::string> wrapper;  // sets the limit the program runs into
        std::string printed;               // the system's text for that shortage
        bool threads = false;              // the limit is of threads
    };
    addScript();
    // The thread limit holds only for a user other than root; that user writes here too, and runs
    // a copy of the program, since the build may lie where only its owner can enter (under /root).
    // It counts every thread of the user, so the user is this test's own, apart from the same test
    // of a build running beside this one.
    const std::string user = std::to_string(100000 + ::getpid());
    for (const TempDir* dir : {&workDir, &dataDir})
        std::filesystem::permissions(dir->path(), std::filesystem::perms::all);
    program = workDir.file("quelvane");
    std::filesystem::copy_file(QUELVANE_BINARY_DIR "/quelvane", program);
    for (const Case& c : std::vector<Case>{
             // room for the program's own descriptors and a handful of connections
             {{"prlimit", "--nofile=20"}, "Too many open files"},
             // room for the program's own threads and a few connection threads
             {{"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "prlimit", "--nproc=30"},
              "Resource temporarily unavailable",
              true},
         }) {
        SCOPED_TRACE(c.wrapper.back());
        std::unique_ptr<ChildProcess> proxy = start(checkerOptionsReadableIn(workDir), c.wrapper);
        // Chat requests only: they write no log lines, so only the accept loop meets the limit.
        const std::string chatGet = "GET /newchatmessages.php HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        firstAnswer(port, chatGet);

        // Connections that have not sent their requests yet hold the proxy's descriptors and threads.
        std::vector<RawConnection> browsers;
        for (int n = 0; n < 40; ++n) browsers.emplace_back(port);
        EXPECT_NO_THROW(proxy->readUntil(c.printed));
        ASSERT_EQ(proxy->outputSoFar().find("mainError: "), std::string::npos) << proxy->outputSoFar();
        if (c.threads) {
            // A new session's entry needs threads for its connection managers: without them the
            // request ends as an input/output failure, and its browser gets no answer.
            browsers.front().send("GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=new1\r\n\r\n");
            EXPECT_EQ(browsers.front().readUntilClose(10s), "");
            EXPECT_NO_THROW(proxy->readUntil("proxyError IO: " + c.printed)) << proxy->outputSoFar();
            browsers.erase(browsers.begin());
        }
        for (RawConnection& browser : browsers) browser.send(chatGet);
        for (RawConnection& browser : browsers)
            EXPECT_EQ(browser.readUntilClose(10s).rfind("HTTP/1.1 500 \r\n", 0), 0u);
        EXPECT_EQ(firstAnswer(port).rfind("HTTP/1.1 500 \r\n", 0), 0u);
        EXPECT_FALSE(proxy->waitForExit(0ms)) << proxy->outputSoFar();
    }
}

}  // namespace
}  // namespace quelvane
