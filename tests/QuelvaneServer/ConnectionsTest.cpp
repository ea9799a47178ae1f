#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Limits.h"
#include "QuelvaneServer.h"
#include "QuelvaneServer/Connections.h"
#include "support/DescriptorLimit.h"
#include "support/EnvVar.h"
#include "support/Eventually.h"
#include "support/Loopback.h"
#include "support/ProcFs.h"
#include "support/RawConnection.h"
#include "support/ScopedLimit.h"
#include "support/StandinServer.h"
#include "support/TempDir.h"

namespace quelvane {
namespace {

using namespace std::chrono_literals;

// The servers started here run, with their threads, until the test program ends, and write their
// text logs (in the working directory) and databases (in QUELVANE_DIRECTORY) whenever they get
// round to it; so one directory serves as both for the whole program, set once.
const TempDir& programDirectory() {
    // The directory must be made before the second static, whose initialiser uses it. Both run
    // once, at the first call, and the change of working directory holds for the whole process.
    static const TempDir dir;
    static const bool set = [] {
        std::filesystem::current_path(dir.path());
        return ::setenv("QUELVANE_DIRECTORY", dir.path().c_str(), 1) == 0;
    }();
    EXPECT_TRUE(set);
    return dir;
}

// A PHPSESSID value no other request of this program has used.
std::string freshSessionId() {
    // The process id keeps ids of different runs apart and the counter those of one run: process
    // 4711 gives "s4711n0", then "s4711n1".
    static std::atomic<int> counter{0};
    return "s" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
}

// The result is dereferenced without a check, so the id must be one that yields a session key.
std::string sessionKeyOfId(const std::string& id) { return *sessionKeyFromCookie("PHPSESSID=" + id); }

// What a handler was given.
struct Received {
    std::string worker;  // "page" or "chat"
    // Path and query, without scheme or host.
    std::string uri;
    // Absent for a GET and also for a POST with an empty body.
    std::optional<FormParams> params;
    ConnectionType connection;
    SessionDataType sessionData;
};

using Behaviour = std::function<Response(const Received&)>;

// Shared by the proxy's threads and the test's thread, so both the list and the behaviour are used
// under the mutex. It is held by shared_ptr because the proxy's threads outlive the InProcessProxy
// object. An empty behaviour means the plain "ok" page.
struct HandlerLog {
    std::mutex mutex;
    std::vector<Received> received;
    Behaviour behaviour;
};

RequestHandler recordingHandler(const std::shared_ptr<HandlerLog>& log, const std::string& worker) {
    return [log, worker](const Uri& uri, const std::optional<FormParams>& params, const RequestContext& context) {
        Received got{worker, uri.toString(), params, context.connection, context.sessionData};
        Behaviour behaviour;
        {
            // The lock covers just the recording and the copying of the behaviour. Some behaviours
            // sleep or wait for the test, and the test must still be able to call received()
            // meanwhile. Recording first also lets the test see a request that has no answer yet.
            std::lock_guard lock(log->mutex);
            log->received.push_back(got);
            behaviour = log->behaviour;
        }
        return behaviour ? behaviour(got) : makeHtmlResponse("ok", uri, {});
    };
}

// runproxyserver on a thread of its own, on a free loopback port, with handlers that record what
// they are given.
class InProcessProxy {
public:
    // `dataUpdate` is the start-up data update; it runs once the socket listens.
    explicit InProcessProxy(std::function<void()> dataUpdate = [] {}) : port_(loopback::closedPort()) {
        // Comes first because the logs and databases of the proxy go to this directory.
        programDirectory();
        auto listening = std::make_shared<std::promise<void>>();
        // The thread is detached and never ends with the object, so it captures copies of the log
        // and the port and not this.
        std::thread([log = log_, port = port_, listening, dataUpdate] {
            try {
                runproxyserver(
                    recordingHandler(log, "page"), recordingHandler(log, "chat"),
                    [port] { return static_cast<uint16_t>(port); },
                    [listening, dataUpdate] {
                        // This callback runs once the socket listens, so the promise is fulfilled
                        // before the update starts. The constructor can therefore return while the
                        // update is still running.
                        listening->set_value();
                        dataUpdate();
                    });
            } catch (const std::exception&) {
                // A failure before listening is handed to the waiting constructor. After that the
                // promise is already used, set_exception throws future_error, and there is nobody
                // left to tell.
                try {
                    listening->set_exception(std::current_exception());
                } catch (const std::future_error&) {
                }
            }
        }).detach();
        auto started = listening->get_future();
        if (started.wait_for(5s) != std::future_status::ready) throw std::runtime_error("proxy did not start");
        // Rethrows what stopped the proxy from starting.
        started.get();
    }

    int port() const { return port_; }

    std::string exchange(const std::string& request) { return rawExchange(port_, request); }

    // Waits until the start-up data update is over, then forgets the requests that showed it.
    void waitUntilServing() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // While loading, the proxy answers 503 without calling a handler. The first probe with
        // another answer has reached the page handler and been recorded, which is why the list is
        // cleared afterwards.
        while (exchange("GET /probe HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 503 ", 0) == 0) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("proxy still loading");
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lock(log_->mutex);
        log_->received.clear();
    }

    // Holds for requests handled from now on; an empty function brings back the "ok" page.
    void answerWith(Behaviour behaviour) {
        std::lock_guard lock(log_->mutex);
        log_->behaviour = std::move(behaviour);
    }

    std::vector<Received> received() const {
        std::lock_guard lock(log_->mutex);
        return log_->received;
    }

    // Forgets the requests handled so far, and with them the session entries they hold.
    void forget() {
        std::lock_guard lock(log_->mutex);
        log_->received.clear();
    }

    // The one request handled since the last call.
    Received only() {
        std::lock_guard lock(log_->mutex);
        std::vector<Received> got = std::move(log_->received);
        // Emptying the list matters for more than the count: a recorded request holds its
        // connection manager, and the tests of dropped entries need that hold gone.
        log_->received.clear();
        // Anything but one request is an error, so a test cannot go on with the record of the
        // wrong request.
        if (got.size() != 1) throw std::runtime_error("handled " + std::to_string(got.size()) + " requests");
        return got.front();
    }

private:
    int port_;
    std::shared_ptr<HandlerLog> log_ = std::make_shared<HandlerLog>();
};

// The game's two servers point at loopback ports where nothing listens, so the connection
// managers of the session entries never reach outside.
class LoopbackServersTest : public ::testing::Test {
protected:
    // Members are initialised in the order written: the port, the addresses made from it, then the
    // settings that use the addresses.
    const int nowhere = loopback::closedPort();
    const std::string mainServer = "http://127.0.0.1:" + std::to_string(nowhere) + "/";
    // The host differs from the main server's while the port is the same, so the address alone
    // tells which server was chosen.
    const std::string devServer = "http://127.0.0.2:" + std::to_string(nowhere) + "/";
    ScopedEnv mainSetting{"QUELVANE_MAIN_SERVER", mainServer};
    ScopedEnv devSetting{"QUELVANE_DEV_SERVER", devServer};
    // No value means the variable is unset, so a setting in the surrounding environment cannot
    // decide the server.
    ScopedEnv forcedSetting{"QUELVANE_SERVER", std::nullopt};
};

class ConnectionTest : public LoopbackServersTest {
protected:
    // The base class has set the server addresses before the proxy member is built, and the proxy
    // is built before this body runs. Each test thus starts with a serving proxy and an empty log.
    ConnectionTest() { proxy.waitUntilServing(); }
    InProcessProxy proxy;
};

// The blank line that ends the head follows the headers directly, so each given header must bring
// its own line end, as cookie() does.
std::string get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::string post(const std::string& target, const std::string& body, const std::string& headers = "") {
    // An empty body is sent with Content-Length: 0.
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string cookie(const std::string& id) { return "Cookie: PHPSESSID=" + id + "\r\n"; }

TEST_F(ConnectionTest, RequestsReachTheirWorkerWithFoldedPathsAndBodyParameters) {
    struct Case {
        std::string request;
        std::string worker;
        std::string uri;
        // Pairs stay in the order sent, and repeats stay too: a=1&b=%26+c&a=2 gives a as "1", b as
        // "& c" and a again as "2".
        std::optional<FormParams> params;
    };
    for (const Case& c : std::vector<Case>{
             {get("/main.php"), "page", "/main.php", std::nullopt},
             {get("//main.php"), "page", "/main.php", std::nullopt},
             {get("///main.php"), "page", "/main.php", std::nullopt},
             {get("//main.php?x=1"), "page", "/main.php?x=1", std::nullopt},
             // a query stays in the URI and is not decoded here
             {get("/adventure.php?snarfblat=1&a=2"), "page", "/adventure.php?snarfblat=1&a=2", std::nullopt},
             {post("/main.php", ""), "page", "/main.php", std::nullopt},
             // the body is form-decoded whatever the Content-Type says
             {post("/inv_use.php", "a=1&b=%26+c&a=2", "Content-Type: text/plain\r\n"), "page", "/inv_use.php",
              FormParams{{"a", "1"}, {"b", "& c"}, {"a", "2"}}},
             {get("/newchatmessages.php?lasttime=5&j=1"), "chat", "/newchatmessages.php?lasttime=5&j=1", std::nullopt},
             {get("//newchatmessages.php"), "chat", "/newchatmessages.php", std::nullopt},
             {post("/submitnewchat.php", "graf=hi+there"), "chat", "/submitnewchat.php",
              FormParams{{"graf", "hi there"}}},
             {get("/favicon.ico"), "chat", "/favicon.ico", std::nullopt},
             // only the exact path is a chat path
             {get("/newchatmessages.php/x"), "page", "/newchatmessages.php/x", std::nullopt},
             {get("/submitnewchat.phpx"), "page", "/submitnewchat.phpx", std::nullopt},
         }) {
        SCOPED_TRACE(c.request);
        // The answer comes from the recording handler's default, so this also shows the exact
        // bytes of a normal page.
        EXPECT_EQ(proxy.exchange(c.request),
                  "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nok");
        // Fails unless exactly one handler ran for the request, so a request given to both workers
        // would be noticed.
        Received got = proxy.only();
        EXPECT_EQ(got.worker, c.worker);
        EXPECT_EQ(got.uri, c.uri);
        EXPECT_EQ(got.params, c.params);
    }
}

// The text of a log file in the working directory once it holds `part`; empty when it does not
// within the time limit.
std::string logOnceItHolds(const std::string& file, const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The proxy writes its logs from other threads after the answer has gone out, so the file is
    // read afresh every 10 ms until the text appears.
    do {
        std::ifstream in(programDirectory().file(file));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find(part) != std::string::npos) return text;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return "";
}

TEST_F(ConnectionTest, PageRequestsAreLoggedAndChatRequestsAreNot) {
    // The ids serve here as unique text, so lines that other tests put in the same logs cannot
    // match.
    const std::string page = "/inv_use.php?which=" + freshSessionId();
    const std::string chat = "/newchatmessages.php?which=" + freshSessionId();
    // Sent before the page, so the wait for the page's lines also gives a chat line time to
    // appear.
    proxy.exchange(get(chat));
    proxy.exchange(post(page, "a=1&password=secret&b=2"));
    std::string files = logOnceItHolds("files-downloaded.txt", "\"proxy:" + page + "\"");
    // The password parameter is left out of the logged list, and the pairs on either side of it
    // remain.
    EXPECT_NE(files.find("\"proxy:" + page + "\"  Just [(\"a\",\"1\"),(\"b\",\"2\")]\n"), std::string::npos) << files;
    std::string timing = logOnceItHolds("timing-log.txt", "** total to create response: " + page + "\n");
    EXPECT_NE(timing.find("request: " + page + "\n"), std::string::npos) << timing;
    for (const std::string& text : {files, timing, logOnceItHolds("debug-log.txt", page)}) {
        EXPECT_EQ(text.find("secret"), std::string::npos);
        EXPECT_EQ(text.find(chat), std::string::npos);
    }
}

// One page worker makes every session's pages, one after the other; chat has a worker of its
// own, so a chat request is answered while a page is still being made.
TEST_F(ConnectionTest, PagesOfTwoSessionsRunOneAfterTheOtherWhileAChatRequestRunsBeside) {
    struct Events {
        std::mutex mutex;
        std::vector<std::string> seen;
        void add(const std::string& event) {
            std::lock_guard lock(mutex);
            seen.push_back(event);
        }
        std::vector<std::string> all() {
            std::lock_guard lock(mutex);
            return seen;
        }
    };
    auto events = std::make_shared<Events>();
    auto release = std::make_shared<std::promise<void>>();
    proxy.answerWith([events, released = release->get_future().share()](const Received& got) {
        const std::string path = mkuri(got.uri).path;
        events->add(got.worker + " starts " + path);
        if (path == "/first.php") released.wait_for(20s);  // bounded, so that a fault ends the test
        events->add(got.worker + " ends " + path);
        return makeHtmlResponse(path, mkuri(got.uri), {});
    });
    // A new session's entry opens its ten pooled connections (two managers of five) at the game
    // server here, on its way to the queue: so the second page is seen to have got that far.
    loopback::TestServer game;
    ScopedEnv forced("QUELVANE_SERVER", game.url());
    RawConnection first(proxy.port());
    first.send(get("/first.php", cookie(freshSessionId())));
    ASSERT_TRUE(eventually([&] { return !events->all().empty() && game.accepted() == 10; }));
    RawConnection second(proxy.port());
    second.send(get("/second.php", cookie(freshSessionId())));
    ASSERT_TRUE(eventually([&] { return game.accepted() == 20; }));
    EXPECT_NE(proxy.exchange(get("/newchatmessages.php", cookie(freshSessionId()))).find("/newchatmessages.php"),
              std::string::npos);
    release->set_value();
    EXPECT_NE(first.readUntilClose().find("/first.php"), std::string::npos);
    EXPECT_NE(second.readUntilClose().find("/second.php"), std::string::npos);
    EXPECT_EQ(events->all(), (std::vector<std::string>{"page starts /first.php", "chat starts /newchatmessages.php",
                                                       "chat ends /newchatmessages.php", "page ends /first.php",
                                                       "page starts /second.php", "page ends /second.php"}));
}

TEST_F(ConnectionTest, CookieAndUserAgentAreHandedOn) {
    // The proxy puts its own name and platform first and adds the browser's User-Agent after a
    // space. A request without one gets the proxy's part alone.
    const std::string ours = clientNameVersion() + " (linux)";
    struct Case {
        std::string headers;
        std::optional<std::string> cookieHeader;
        std::string userAgent;
    };
    for (const Case& c : std::vector<Case>{
             {"", std::nullopt, ours},
             {"User-Agent: Mozilla/5.0 (X11; Linux) Firefox/115.0\r\nCookie: PHPSESSID=abc; other=1\r\n",
              "PHPSESSID=abc; other=1", ours + " Mozilla/5.0 (X11; Linux) Firefox/115.0"},
             {"user-agent: lower\r\ncookie: x=1\r\n", "x=1", ours + " lower"},
         }) {
        SCOPED_TRACE(c.headers);
        proxy.exchange(get("/main.php", c.headers));
        Received got = proxy.only();
        // The Cookie header is handed on whole, other cookies included, and its name is found in
        // lower case too.
        EXPECT_EQ(got.connection.cookieHeader, c.cookieHeader);
        EXPECT_EQ(got.connection.userAgent, c.userAgent);
    }
}

TEST_F(ConnectionTest, CharacterAndServerOfARequest) {
    const std::string stored = "http://127.0.0.9:7/";
    const std::string forced = "http://127.0.0.3:" + std::to_string(nowhere) + "/";
    struct Row {
        // The columns of a stored session. With neither a URL nor a name no row is inserted, which
        // gives a cookie the database does not know.
        std::optional<std::string> serverurl, charactername, ascension;
    };
    struct Case {
        const char* name;
        std::optional<Row> row;  // a fresh session cookie and its row (none when all absent); none: no cookie
        std::string method;      // "GET" or a POST body
        std::string path;
        std::optional<std::string> forcedServer;
        std::optional<std::string> character;
        std::optional<int64_t> ascension;
        std::string server;
    };
    const Row storedRow{stored, "Stored", "12"};
    // The server is chosen in this order: QUELVANE_SERVER, then the stored URL, then the
    // character's name, which leads to the development or the main server. A POST to /login.php
    // takes the name from its body and ignores the stored row, so it has no ascension yet and no
    // stored URL. Row{stored, "Marplet3", "2"} therefore goes to the stored URL, while "mArPlEt9"
    // without a URL goes to the development server.
    std::vector<Case> cases = {
        {"no cookie", std::nullopt, "GET", "/main.php", std::nullopt, std::nullopt, std::nullopt, mainServer},
        {"session without a row", Row{}, "GET", "/main.php", std::nullopt, std::nullopt, std::nullopt, mainServer},
        {"stored session", storedRow, "GET", "/main.php", std::nullopt, "Stored", 12, stored},
        {"stored URL over a development name", Row{stored, "Marplet3", "2"}, "GET", "/main.php", std::nullopt,
         "Marplet3", 2, stored},
        {"stored development name, no URL", Row{std::nullopt, "mArPlEt9", "1"}, "GET", "/main.php", std::nullopt,
         "mArPlEt9", 1, devServer},
        {"stored other name, no URL", Row{std::nullopt, "Marplet11", "1"}, "GET", "/main.php", std::nullopt,
         "Marplet11", 1, mainServer},
        {"login page by GET is no login", storedRow, "GET", "/login.php", std::nullopt, "Stored", 12, stored},
        {"login ignores the stored session", storedRow, "loginname=Newname&password=pw", "/login.php", std::nullopt,
         "Newname", std::nullopt, mainServer},
        {"login without a name", storedRow, "password=pw", "/login.php", std::nullopt, std::nullopt, std::nullopt,
         mainServer},
        {"first login name counts", std::nullopt, "loginname=marplet2&loginname=Other", "/login.php?a=1", std::nullopt,
         "marplet2", std::nullopt, devServer},
        {"QUELVANE_SERVER over a development login", std::nullopt, "loginname=MARPLET7", "/login.php", forced,
         "MARPLET7", std::nullopt, forced},
        {"QUELVANE_SERVER over a stored URL", storedRow, "GET", "/main.php", forced, "Stored", 12, forced},
    };
    struct Name {
        std::string login;
        bool development;
    };
    // A development name is "marplet" in any case followed by a number from 1 to 10, with nothing
    // before or after and no leading zero. So "marplet10" counts, while "marplet11", "Marplet07"
    // and "Marplet7 " do not.
    for (const Name& n : std::vector<Name>{{"MARPLET7", true},
                                           {"Marplet1", true},
                                           {"marplet10", true},
                                           {"MaRpLeT5", true},
                                           {"marplet0", false},
                                           {"marplet11", false},
                                           {"Marplet07", false},
                                           {"Marplet", false},
                                           {"Marplet7 ", false},
                                           {"xMarplet7", false},
                                           {"Marplet-1", false}})
        cases.push_back({"login name", std::nullopt, "loginname=" + formEscape(n.login), "/login.php", std::nullopt,
                         n.login, std::nullopt, n.development ? devServer : mainServer});

    // Opens the database in the same directory the proxy uses, so rows inserted here are found by
    // its lookup.
    std::shared_ptr<Database> sessions = openSessionsDatabase();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.method);
        std::string headers;
        // A Row with all fields absent still sends a cookie; no Row at all sends none.
        if (c.row) {
            std::string id = freshSessionId();
            headers = cookie(id);
            if (c.row->serverurl || c.row->charactername)
                dbExec(*sessions, "INSERT INTO sessions VALUES (?, datetime('now'), ?, ?, ?)",
                       {sessionKeyOfId(id), c.row->serverurl, c.row->charactername, c.row->ascension});
        }
        // The proxy is already running, so this has effect because the setting is read while
        // requests are handled, not once at the start.
        ScopedEnv forcedServer("QUELVANE_SERVER", c.forcedServer);
        // The method field is either the word GET or the body to be posted.
        proxy.exchange(c.method == "GET" ? get(c.path, headers) : post(c.path, c.method, headers));
        Received got = proxy.only();
        EXPECT_EQ(got.connection.characterName, c.character);
        EXPECT_EQ(got.connection.sessionAscension, c.ascension);
        EXPECT_EQ(got.connection.serverUri.toString(), c.server);
    }
}

TEST_F(ConnectionTest, OneSessionEntryPerCookieAndServer) {
    const std::string id = freshSessionId();
    // Sixteen first requests of one session at the same moment: every connection is open (its
    // thread waiting for the request) before the first request is sent.
    std::vector<RawConnection> browsers;
    for (int n = 0; n < 16; ++n) browsers.emplace_back(proxy.port());
    for (RawConnection& browser : browsers) browser.send(get("/main.php", cookie(id)));
    // Reading all sixteen answers to the end puts their records at places 0 to 15, in whatever
    // order they were handled, before the single requests that follow.
    for (RawConnection& browser : browsers) browser.readUntilClose();
    proxy.exchange(get("/newchatmessages.php?lasttime=1", cookie(id)));
    proxy.exchange(get("/submitnewchat.php", cookie(id)));
    proxy.exchange(get("/main.php", cookie(freshSessionId())));
    proxy.exchange(get("/main.php"));
    proxy.exchange(get("/main.php", "Cookie: other=1\r\n"));  // no session key: the same entry
    std::vector<Received> got = proxy.received();
    // Sixteen at once, two chat requests, one with a fresh cookie and two without a session key
    // make 21. The places used below exist only if this holds, so the test stops here otherwise.
    ASSERT_EQ(got.size(), 21u);

    // An entry has two connection managers, one for pages and one for chat, but one status cell
    // that both kinds of request share.
    const ConnectionManagerHandle page = got[0].connection.serverConnection;
    const auto status = got[0].sessionData.statusCacheCell;
    for (int n = 0; n < 16; ++n) {
        EXPECT_EQ(got[n].connection.serverConnection, page);
        EXPECT_EQ(got[n].sessionData.statusCacheCell, status);
    }
    // Places 16 and 17 are the chat requests: they share a manager that is not the page manager,
    // but have the page's status cell.
    const ConnectionManagerHandle chat = got[16].connection.serverConnection;
    EXPECT_NE(chat, page);
    EXPECT_EQ(got[17].connection.serverConnection, chat);
    EXPECT_EQ(got[16].sessionData.statusCacheCell, status);
    // Place 18 has a cookie of its own and so a separate entry.
    EXPECT_NE(got[18].connection.serverConnection, page);
    EXPECT_NE(got[18].sessionData.statusCacheCell, status);
    EXPECT_NE(got[19].connection.serverConnection, page);
    // Place 19 sent no cookie and place 20 a cookie without PHPSESSID. Both have no session key
    // and meet in one entry.
    EXPECT_EQ(got[20].connection.serverConnection, got[19].connection.serverConnection);

    // Another server base URL is another entry, even for the same cookie.
    ScopedEnv forced("QUELVANE_SERVER", "http://127.0.0.3:" + std::to_string(nowhere) + "/");
    proxy.exchange(get("/main.php", cookie(id)));
    EXPECT_NE(proxy.received().back().connection.serverConnection, page);
}

// An entry's managers are let go (their threads and sockets with them) once nothing holds them.
bool released(const std::weak_ptr<ConnectionManager>& manager) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!manager.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The caller holds a weak pointer, so the waiting does not itself keep the manager alive.
    return manager.expired();
}

// The idle limit is set before the proxy starts, whose sweeper waits a tenth of it between rounds.
class SessionEntryTest : public LoopbackServersTest {
protected:
    SessionEntryTest() { proxy.waitUntilServing(); }
    ScopedLimit idle{timeLimits.sessionIdle, 300ms};
    InProcessProxy proxy;
};

TEST_F(SessionEntryTest, UnusedEntriesAreDroppedButNotWhileInUse) {
    const std::string idle1 = freshSessionId();
    proxy.exchange(get("/main.php", cookie(idle1)));
    // The record returned by only() is gone at the end of this statement and the log is already
    // empty, so just the proxy's own table can still hold the manager.
    const std::weak_ptr<ConnectionManager> idleManager = proxy.only().connection.serverConnection;
    // No further request is sent, so it is the sweeper that has to drop the entry.
    EXPECT_TRUE(released(idleManager)) << "dropped while no request comes";

    // A request in flight keeps its entry however long it takes.
    const std::string busy = freshSessionId();
    auto answer = std::make_shared<std::promise<void>>();
    // A behaviour is a std::function and must be copyable, which a shared_future is and a plain
    // future is not.
    proxy.answerWith([released = answer->get_future().share(), busy](const Received& got) {
        // Holds back the busy session alone; requests with another cookie are answered at once.
        if (got.connection.cookieHeader == "PHPSESSID=" + busy) released.wait();
        return makeHtmlResponse("late", mkuri(got.uri), {});
    });
    RawConnection browser(proxy.port());
    browser.send(get("/main.php", cookie(busy)));
    std::weak_ptr<ConnectionManager> busyManager;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (proxy.received().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Taken while the handler is still waiting. Emptying the log here leaves the request in flight
    // as the reason for the entry to stay.
    busyManager = proxy.only().connection.serverConnection;
    // More than twice the idle limit of 300 ms, so an entry judged by its last use alone would be
    // gone by now.
    std::this_thread::sleep_for(700ms);
    proxy.exchange(get("/newchatmessages.php", cookie(freshSessionId())));  // a request drops idle entries too
    // Throws the record away, so it is not in the way of the next only().
    proxy.only();
    EXPECT_FALSE(busyManager.expired());
    answer->set_value();
    EXPECT_NE(browser.readUntilClose().find("late"), std::string::npos);
    EXPECT_TRUE(released(busyManager)) << "dropped once idle";

    // Its next request makes the entry again.
    proxy.answerWith(nullptr);
    proxy.exchange(get("/main.php", cookie(busy)));
    EXPECT_NE(proxy.only().connection.serverConnection, nullptr);
}

TEST_F(ConnectionTest, AtMostSixtyFourSessionEntries) {
    std::vector<std::weak_ptr<ConnectionManager>> managers;
    // Each request brings a new session, six more than the table may hold. The first six are the
    // least recently used and must go, and the others must stay.
    for (size_t n = 0; n < maxSessionEntries + 6; ++n) {
        proxy.exchange(get("/main.php", cookie(freshSessionId())));
        // Only weak pointers are kept, so the test does not hold any entry in use itself.
        managers.push_back(proxy.only().connection.serverConnection);
    }
    for (size_t n = 0; n < 6; ++n) EXPECT_TRUE(released(managers[n])) << n;
    for (size_t n = 6; n < managers.size(); ++n) EXPECT_FALSE(managers[n].expired()) << n;
}

// The session cookie and the login's hash cross the internet.
TEST(GameServers, TheDefaultsAreHttps) {
    // Both variables are unset, so the built-in addresses are what remains.
    ScopedEnv mainSetting("QUELVANE_MAIN_SERVER", std::nullopt);
    ScopedEnv devSetting("QUELVANE_DEV_SERVER", std::nullopt);
    EXPECT_EQ(mainServerUrl(), "https://www.kingdomofloathing.com/");
    EXPECT_EQ(devServerUrl(), "https://dev.kingdomofloathing.com/");
}

TEST(SessionTable, TheLeastRecentlyUsedEntriesNotInUseGoFirst) {
    const auto now = std::chrono::steady_clock::now();
    SessionMap table;
    std::vector<ServerSessionType> held;  // in use, as a request in flight holds its entry
    for (int n = 0; n < 5; ++n) {
        ServerSessionType entry;
        entry.sessionData.statusCacheCell = std::make_shared<Cell<std::shared_ptr<StatusCell>>>();
        if (n == 0) held.push_back(entry);
        table.emplace(SessionTableKey{std::to_string(n), "http://game/"},
                      SessionSlot{entry, now - std::chrono::seconds(10 - n)});
    }
    ScopedLimit idle(timeLimits.sessionIdle, 7500ms);
    EXPECT_EQ(dropUnusedSessions(table, now, 2).size(), 3u);  // 1 and 2 idle, then 3 the oldest
    std::vector<std::string> kept;
    for (const auto& [key, slot] : table) kept.push_back(*key.first);
    EXPECT_EQ(kept, (std::vector<std::string>{"0", "4"}));
}

// The time a browser has to send its request does not bound the page's answer.
TEST_F(ConnectionTest, AnAnswerMayTakeLongerThanTheRequestMay) {
    ScopedLimit request(timeLimits.browserRequest, 200ms);
    const std::string page = "slow page" + std::string(16 << 20, 'x');  // more than a socket takes at once
    proxy.answerWith([&page](const Received& got) {
        std::this_thread::sleep_for(500ms);
        return makeHtmlResponse(page, mkuri(got.uri), {});
    });
    EXPECT_TRUE(proxy.exchange(get("/main.php")).ends_with(page));
}

TEST_F(ConnectionTest, RegisterSessionWritesTheSessionsTable) {
    const std::string key = sessionKeyOfId(freshSessionId());
    proxy.answerWith([&](const Received& got) {
        // The handler is given the function that stores a session, and the row it writes is read
        // back below through a database handle of the test's own.
        got.connection.registerSession(key, got.connection.serverUri, "Newchar", 3);
        return makeHtmlResponse("ok", Uri{}, {});
    });
    proxy.exchange(post("/login.php", "loginname=Newchar"));
    std::shared_ptr<Database> sessions = openSessionsDatabase();
    EXPECT_EQ(lookupSessionCharacter(*sessions, key),
              std::make_pair(std::optional<std::string>("Newchar"), std::optional<int64_t>(3)));
    // "Newchar" is no development name, so the request went to the main server and that address
    // was stored.
    EXPECT_EQ(lookupSessionServer(*sessions, key), mainServer);
}

TEST_F(ConnectionTest, AFailingHandlerGivesTheErrorAnswer) {
    struct Case {
        std::string request;
        std::function<void()> fail;
        std::string body;
    };
    // The exception's text goes into the body byte for byte, line breaks and non-ASCII bytes
    // included. A UserError brings its text wrapped as "user error (...)".
    for (const Case& c : std::vector<Case>{
             {get("/main.php"), [] { throw NotLoggedInException(); }, "Error:\n\nNot logged in"},
             {get("/newchatmessages.php"), [] { throw std::runtime_error("two\nlines \xe9"); },
              "Error:\n\ntwo\nlines \xe9"},
             {get("/main.php"), [] { throw UserError("no such page"); }, "Error:\n\nuser error (no such page)"},
         }) {
        SCOPED_TRACE(c.body);
        proxy.answerWith([&](const Received&) -> Response {
            c.fail();
            // Needed for the return type alone, as each fail function throws.
            return {};
        });
        EXPECT_EQ(
            proxy.exchange(c.request),
            "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n" + c.body);
    }
    // The workers go on.
    proxy.answerWith({});
    // One page and one chat request, since a failure was forced in each worker. "HTTP/1.1 200 " is
    // 13 characters long.
    EXPECT_EQ(proxy.exchange(get("/main.php")).substr(0, 13), "HTTP/1.1 200 ");
    EXPECT_EQ(proxy.exchange(get("/favicon.ico")).substr(0, 13), "HTTP/1.1 200 ");
}

TEST_F(ConnectionTest, AnUnusableServerSettingGivesTheErrorAnswer) {
    ScopedEnv forced("QUELVANE_SERVER", "not a url");
    // A handler that uses the server's URI.
    proxy.answerWith([](const Received& got) {
        return makeHtmlResponse("", Uri{}, {{"X-Server", got.connection.serverUri.toString()}});
    });
    std::string answer = proxy.exchange(get("/main.php"));
    // Compares up to and including "Error:\n\n", which is 8 characters, and leaves the wording of
    // the message open.
    EXPECT_EQ(answer.substr(0, answer.find("Error:\n\n") + 8),
              "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nError:\n\n")
        << answer;
}

TEST_F(ConnectionTest, AnUnreadableRequestIsPrintedAndGetsNoAnswer) {
    ScopedLimit idle(timeLimits.browserIdle, 300ms);
    struct Case {
        std::string bytes;
        SendingSide sendingSide;
        std::string printed;  // the start of the printed line
    };
    for (const Case& c : std::vector<Case>{
             {"", SendingSide::ended, "recverror ErrorClosed\n"},
             {"GARBAGE\r\n\r\n", SendingSide::ended, "recverror ErrorParse \"parseRequestHead"},
             {"GET /main.php HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", SendingSide::ended,
              "recverror ErrorParse \"receiveHTTP Unknown Transfer-Encoding\"\n"},
             // a browser that stops sending before its request is complete
             {"GET /main.php HTTP/1.1\r\nHost: x\r\n", SendingSide::keptOpen, "recverror ErrorMisc "},
         }) {
        SCOPED_TRACE(c.bytes);
        ::testing::internal::CaptureStdout();
        std::string answer = rawExchange(proxy.port(), c.bytes, 5s, c.sendingSide);
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer, "");
        EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << printed;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    }
    EXPECT_TRUE(proxy.received().empty());
}

TEST_F(ConnectionTest, AFailedSessionsLookupEndsTheConnectionWithoutAnAnswer) {
    const std::string request = get("/main.php", cookie(freshSessionId()));
    std::shared_ptr<Database> sessions = openSessionsDatabase();
    dbExec(*sessions, "DROP TABLE sessions");
    ::testing::internal::CaptureStdout();
    std::string answer = rawExchange(proxy.port(), request);
    std::string printed = ::testing::internal::GetCapturedStdout();
    sessions = openSessionsDatabase();  // the table again, for whatever runs next
    EXPECT_EQ(answer, "");
    EXPECT_EQ(printed.rfind("db exception: ", 0), 0u) << printed;
    EXPECT_NE(printed.find("\nproxyError Some: "), std::string::npos) << printed;
    EXPECT_TRUE(proxy.received().empty());
    EXPECT_EQ(proxy.exchange(request).substr(0, 13), "HTTP/1.1 200 ");
}

// ---------------------------------------------------------------------------------------------
// What many browsers at once may take: connections, room for bodies, session entries

constexpr uint64_t MiB = 1 << 20;

// A request with a chunked body of three bytes.
const std::string chunkedPost =
    "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";

// The test holds bodies' room itself; a request is read with what is left, or its body is left
// unread once the wait is over, and then read and dropped up to where the next bytes begin.
TEST(BodyRoomOnTheWire, ABodyIsReadOnlyWithRoomForWhatItMayComeTo) {
    ScopedLimit wait(timeLimits.bodyRoomWait, 100ms);
    struct Case {
        std::string name;
        uint64_t held;  // of 64 MiB
        std::string request;
        std::optional<uint64_t> room;  // held for the request read; nothing: its body left unread
    };
    const std::string eightMiB = post("/x", std::string(8 * MiB, 'a'));
    for (const Case& c : std::vector<Case>{
             {"a body that fits", 56 * MiB, eightMiB, 8 * MiB},
             {"a body a byte over the room", 56 * MiB + 1, eightMiB, std::nullopt},
             {"a chunked body, as 8 MiB until read", 56 * MiB, chunkedPost, 3},
             {"a chunked body without 8 MiB of room", 56 * MiB + 1, chunkedPost, std::nullopt},
             {"no body", 64 * MiB, get("/x"), 0},
         }) {
        SCOPED_TRACE(c.name);
        Budget room(maxHeldBodies);
        std::optional<Budget::Claim> held = room.claim(c.held);
        auto [peer, stream] = loopback::tcpPair();
        auto writing =
            std::async(std::launch::async, [&, fd = peer.fd()] { loopback::sendAll(fd, c.request + "NEXT"); });
        BrowserRequest received = receiveBrowserRequest(stream, room);
        if (c.room) {
            ASSERT_TRUE(std::holds_alternative<Request>(received.request));
            EXPECT_EQ(received.bodyRoom->units(), *c.room);
            EXPECT_FALSE(received.leftUnread);
        } else {
            EXPECT_TRUE(std::holds_alternative<StreamError>(received.request));
            ASSERT_TRUE(received.leftUnread);
            if (c.request != chunkedPost) {  // a chunked body is not dropped
                discardRequestBody(stream, *received.leftUnread);
                EXPECT_EQ(stream.readBlock(4), "NEXT");
            }
        }
        writing.get();
    }
}

// Waiting for room is the proxy's doing: the browser's time limit stands still meanwhile.
TEST(BodyRoomOnTheWire, TheWaitForRoomIsNotPartOfTheRequestsTimeLimit) {
    ScopedLimit request(timeLimits.browserRequest, 200ms);
    Budget room(maxHeldBodies);
    std::optional<Budget::Claim> held = room.claim(maxHeldBodies);
    auto [peer, stream] = loopback::tcpPair();
    const std::string body = "the body";
    loopback::sendAll(peer.fd(), "POST /x HTTP/1.1\r\nContent-Length: 8\r\n\r\n");
    auto releasing = std::async(std::launch::async, [&, fd = peer.fd()] {
        std::this_thread::sleep_for(500ms);  // longer than the request may take
        held.reset();
        std::this_thread::sleep_for(100ms);  // the body comes once the wait is over
        loopback::sendAll(fd, body);
    });
    BrowserRequest received = receiveBrowserRequest(stream, room);
    releasing.get();
    ASSERT_TRUE(std::holds_alternative<Request>(received.request))
        << std::get<StreamError>(received.request).toString();
    EXPECT_EQ(std::get<Request>(received.request).body, body);
}

// Browsers whose requests for "/hold" the proxy answers only once the test lets it.
class HeldRequests {
public:
    explicit HeldRequests(InProcessProxy& proxy) : port_(proxy.port()) {
        proxy.answerWith([released = released_](const Received& got) {
            if (got.uri.starts_with("/hold")) released.wait();
            return makeHtmlResponse("ok", mkuri(got.uri), {});
        });
    }
    HeldRequests(const HeldRequests&) = delete;
    HeldRequests& operator=(const HeldRequests&) = delete;
    ~HeldRequests() { release(); }

    void add(const std::string& request) {
        answers_.push_back(std::async(std::launch::async, [this, request] {
            try {
                return rawExchange(port_, request, 60s);
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        }));
    }
    // Lets the held requests be answered; gives how many were answered 200.
    size_t release() {
        if (!releasing_) release_.set_value();
        releasing_ = true;
        size_t ok = 0;
        for (auto& answer : answers_) ok += answer.get().starts_with("HTTP/1.1 200 ");
        answers_.clear();
        return ok;
    }

private:
    int port_;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    bool releasing_ = false;
    std::vector<std::future<std::string>> answers_;
};

const std::string busy =
    "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nError: Quelvane is "
    "busy: ";

TEST_F(ConnectionTest, BodiesBeyondTheirRoomWaitAndThenGetTheBusyAnswer) {
    ScopedLimit wait(timeLimits.bodyRoomWait, 200ms);
    HeldRequests held(proxy);
    for (int n = 0; n < 8; ++n) held.add(post("/hold", std::string(8 * MiB, 'a')));
    // A chat request: its worker is not the one the held pages keep.
    const std::string probe = post("/newchatmessages.php", "a=b");
    std::string answer;
    EXPECT_TRUE(eventually([&] { return (answer = proxy.exchange(probe)).starts_with(busy); }))
        << "the bodies held leave no room: " << answer.substr(0, 200);
    EXPECT_EQ(answer, busy + "the requests in progress hold all the room for request bodies. Try again in a moment.");

    // One that may wait gets the room of the bodies answered.
    ScopedLimit longer(timeLimits.bodyRoomWait, 30s);
    auto waiting = std::async(std::launch::async, [&] { return proxy.exchange(probe); });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(held.release(), 8u);
    EXPECT_TRUE(waiting.get().starts_with("HTTP/1.1 200 "));
}

TEST_F(ConnectionTest, ANewSessionWhileAllEntriesAreInUseWaitsAndThenGetsTheBusyAnswer) {
    // The entry of the request without a cookie that showed the proxy serving goes at the first
    // held request, so that the workers only grow in number, two per entry: all the program's
    // (each test runs in a program of its own).
    ScopedLimit idle(timeLimits.sessionIdle, 1ms);
    HeldRequests held(proxy);
    for (size_t n = 0; n < maxSessionEntries; ++n) held.add(get("/hold", cookie(freshSessionId())));
    size_t workers = 0;
    EXPECT_TRUE(eventually([&] {
        return (workers = threadsNamed(::getpid(), "game requests")) == 2 * maxSessionEntries;
    })) << workers
        << " connection managers' workers";
    // A new session, on the chat worker, which the held pages do not keep.
    auto probe = [&] { return proxy.exchange(get("/newchatmessages.php", cookie(freshSessionId()))); };
    {
        ScopedLimit wait(timeLimits.sessionWait, 200ms);
        EXPECT_EQ(probe(), busy + "all 64 session entries are in use by requests in progress. Try again in a moment.");
    }
    ScopedLimit wait(timeLimits.sessionWait, 30s);
    auto waiting = std::async(std::launch::async, probe);
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(held.release(), maxSessionEntries);
    proxy.forget();  // what the handler was given holds the entries too
    EXPECT_TRUE(waiting.get().starts_with("HTTP/1.1 200 "));
}

// A thousand browsers at once: 256 are served, the others wait in the listen queue, longer than
// a request may take once begun, and are served in turn.
TEST_F(ConnectionTest, AtMost256ConnectionsAtOnceAndTheRestWaitInTheListenQueue) {
    allowDescriptors(2000);
    ScopedLimit idle(timeLimits.browserIdle, 300ms);
    ScopedLimit request(timeLimits.browserRequest, 300ms);
    HeldRequests held(proxy);
    for (int n = 0; n < 1000; ++n) held.add(get("/hold"));
    size_t queued = 0;
    EXPECT_TRUE(eventually([&] { return (queued = acceptQueueLength(proxy.port())) == 1000 - maxOpenConnections; }))
        << queued << " wait in the listen queue";
    std::this_thread::sleep_for(600ms);  // longer than a request may take from its first byte
    EXPECT_EQ(held.release(), 1000u);
}

// ---------------------------------------------------------------------------------------------
// The start-up data update

using StartupDataUpdate = LoopbackServersTest;

TEST_F(StartupDataUpdate, ConnectionsGetTheLoadingAnswerUntilItIsDone) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    // The update waits until the test releases it. The constructor returns all the same, because
    // the proxy reports that it listens before the update begins.
    InProcessProxy proxy([released] { released.wait(); });
    const std::string loading =
        "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
        "Error: Quelvane is still loading data files. Try again in a minute.";

    // The request is read whole before the answer.
    RawConnection browser(proxy.port());
    // Two of the six announced body bytes; "c=de" brings the other four.
    browser.send("POST /main.php HTTP/1.1\r\nContent-Length: 6\r\n\r\nab");
    // No answer may come while the body is incomplete, so the wait of 200 ms has to end in an
    // exception.
    EXPECT_THROW(browser.readUntil("HTTP", 200ms), std::runtime_error);
    browser.send("c=de");
    EXPECT_EQ(browser.readUntilClose(), loading);
    // A chat request gets the same answer as a page, and neither reaches a handler.
    EXPECT_EQ(proxy.exchange(get("/newchatmessages.php")), loading);
    EXPECT_TRUE(proxy.received().empty());

    release->set_value();
    // The update ends on another thread a little after the release, so the test waits for the
    // change.
    proxy.waitUntilServing();
    EXPECT_EQ(proxy.exchange(get("/main.php")).substr(0, 13), "HTTP/1.1 200 ");
}

TEST_F(StartupDataUpdate, AFailedUpdateStillEndsTheLoadingState) {
    ::testing::internal::CaptureStdout();
    // The exception is thrown once the socket listens, so the constructor succeeds. The proxy has
    // to catch it, print its text and begin to serve. The capture starts before the proxy, so the
    // text printed on its thread is in it.
    InProcessProxy proxy([] { throw std::runtime_error("no data today"); });
    proxy.waitUntilServing();
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("no data today\n"), std::string::npos) << printed;
    EXPECT_EQ(proxy.exchange(get("/main.php")).substr(0, 13), "HTTP/1.1 200 ");
}

}  // namespace
}  // namespace quelvane
