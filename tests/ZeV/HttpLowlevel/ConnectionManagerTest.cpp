/*
 * Checks the connection manager against a local server by counting: how many connections it
 * accepted, how many ended without a request, and which connection carried which request. Jobs go
 * through pipecall to the manager's worker, which takes a ready connection from its pool and fills
 * the pool up again afterwards. ManagerTest replaces the pool's clock, so entries age without
 * waiting; the deadline test at the end runs on real time instead. Because openings happen in the
 * background, the tests wait with settlesAt for the expected counts before they go on to the next
 * step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "Limits.h"
#include "support/EnvVar.h"
#include "support/Eventually.h"
#include "support/Loopback.h"
#include "support/ScopedLimit.h"
#include "ZeV/HttpLowlevel.h"
#include "ZeV/HttpLowlevel/ConnectionPool.h"

namespace quelvane {
namespace {

using loopback::ServedConnection;
using loopback::TestServer;
using namespace std::chrono_literals;

// Counts occurrences of start at the beginning of a line; those in the middle of one are passed
// over. The start must not be empty, since the search moves on by its length.
size_t countLines(const std::string& text, const std::string& start) {
    size_t count = 0;
    for (size_t at = 0; (at = text.find(start, at)) != std::string::npos; at += start.size())
        if (at == 0 || text[at - 1] == '\n') ++count;
    return count;
}

// The pool's clock stands still at a time the test sets.
class ManagerTest : public ::testing::Test {
protected:
    ManagerTest() {
        // The installed function reads this fixture's members, so the destructor must put the
        // default back before they go away.
        setPoolClock([this] { return start_ + std::chrono::seconds(offset_.load()); });
    }
    // Managers and servers are locals of the test body and are gone by now, so no job of theirs is
    // left to ask for the time.
    ~ManagerTest() override { setPoolClock({}); }

    void at(int seconds) { offset_ = seconds; }

    // The URL must be absolute and end in a slash: the path is simply appended, and the parsed
    // result is used without a check. A failure of the job reaches the caller as an exception.
    PooledResult get(const ConnectionManagerHandle& manager, const std::string& url,
                     const std::string& path = "x.php") {
        return pipecall(manager, makerequest("ua", std::nullopt, *Uri::parseAbsolute(url + path), std::nullopt));
    }

    TimePoint start_ = Clock::now();
    // Atomic because the test moves the time while the manager's own threads may be reading it.
    std::atomic<int> offset_{0};
};

TEST_F(ManagerTest, KeepsFiveConnectionsReady) {
    TestServer server;
    ConnectionManagerHandle manager = connmanager(server.url());
    EXPECT_TRUE(server.settlesAt(5)) << "five openings before any job";
    EXPECT_TRUE(server.received().empty());
    // Each job uses up one connection and causes one opening: 5 before the first job, then 6, 7
    // and 8 accepted in all.
    for (size_t job = 1; job <= 3; ++job) {
        PooledResult result = get(manager, server.url(), "page" + std::to_string(job) + ".php");
        EXPECT_EQ(result.body, "ok");
        EXPECT_EQ(result.uri.toString(), server.url() + "page" + std::to_string(job) + ".php");
        EXPECT_TRUE(server.settlesAt(5 + job)) << "one new opening per job";
    }
    std::vector<TestServer::Received> received = server.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].request.rfind("GET /page1.php HTTP/1.1\r\nHost: ", 0), 0u);
    // Three distinct connection numbers show that a connection is not used again for a later job.
    EXPECT_EQ(std::set<size_t>({received[0].connection, received[1].connection, received[2].connection}).size(), 3u);
}

// A manager runs one job at a time: the job's connection is one of its five, and the pool is
// topped up once the job is done, so that many sessions stay within the descriptors of their pools.
TEST_F(ManagerTest, HoldsNoMoreThanFiveConnectionsWhileAJobRuns) {
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    // Each connection is served by its own call of this handler, which holds the answer back until
    // the promise is set. The shared future is captured by value, so each call can wait on it. A
    // connection that ends without a request is counted as unused.
    TestServer server([answered](ServedConnection& connection, TestServer& self) {
        std::optional<std::string> request = connection.readRequest();
        if (!request) return self.countUnused();
        self.record(connection.id(), *request);
        answered.wait();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    ConnectionManagerHandle manager = connmanager(server.url());
    ASSERT_TRUE(server.settlesAt(5));
    auto job = std::async(std::launch::async, [&] { return get(manager, server.url(), "held.php"); });
    // The request has to be with the server before the count below means anything; otherwise it
    // might be taken before the job had started.
    ASSERT_TRUE(eventually([&] { return server.received().size() == 1; }));
    EXPECT_TRUE(server.settlesAt(5)) << "the job's connection is one of the five";
    answer.set_value();
    EXPECT_EQ(job.get().body, "ok");
    EXPECT_TRUE(server.settlesAt(6)) << "the pool is topped up once the job is done";
}

TEST_F(ManagerTest, DiscardsEntriesOlderThanSixtySeconds) {
    struct Case {
        std::optional<int> firstJobAt;  // a job that takes one entry and starts a newer one
        int jobAt;
        size_t accepted;   // openings in all, once the job is done
        size_t discarded;  // entries closed without a request
    };
    // Row one: five openings at 0 s and one at 30 s make 6; at 60 s an old entry serves and one
    // opening replaces it, 7 in all. Row two: at 61 s the four old entries are closed, the one
    // aged 31 s serves, and five openings refill the pool, 6 + 5 = 11. Row three: all five are
    // closed, one is opened for the job and five for the pool, 5 + 1 + 5 = 11.
    for (const Case& c : std::vector<Case>{
             {30, 60, 7, 0},             // exactly 60 s old is still usable
             {30, 61, 11, 4},            // the four first entries go, the one from the first job serves
             {std::nullopt, 61, 11, 5},  // all go: one opening waited for, five more for the pool
         }) {
        SCOPED_TRACE(c.jobAt);
        // The rows share one fixture, so the clock must go back before the manager opens its first
        // five; otherwise they would count as opened at the previous row's time.
        at(0);
        TestServer server;
        ConnectionManagerHandle manager = connmanager(server.url());
        ASSERT_TRUE(server.settlesAt(5));
        if (c.firstJobAt) {
            at(*c.firstJobAt);
            get(manager, server.url());
            ASSERT_TRUE(server.settlesAt(6));
        }
        at(c.jobAt);
        EXPECT_EQ(get(manager, server.url()).body, "ok");
        // The accepted count alone cannot tell rows two and three apart, both being 11; the number
        // of unused connections does.
        EXPECT_TRUE(server.settlesAt(c.accepted, c.discarded))
            << server.accepted() << " accepted, " << server.unused() << " unused";
        EXPECT_EQ(server.received().size(), c.firstJobAt ? 2u : 1u);
    }
}

// The clock does not move here, so age cannot be the reason for discarding: the pool has to notice
// that the other end is closed.
TEST_F(ManagerTest, DiscardsConnectionsTheServerClosed) {
    std::atomic<bool> dropping{true};
    TestServer server([&](ServedConnection& connection, TestServer& self) {
        if (dropping) return self.countUnused();
        TestServer::answerEach("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")(connection, self);
    });
    ConnectionManagerHandle manager = connmanager(server.url());
    // Both counts must be reached before dropping is cleared. Otherwise a late handler could still
    // take its connection as a good one and the sums below would not hold.
    ASSERT_TRUE(server.settlesAt(5, 5));
    dropping = false;
    EXPECT_EQ(get(manager, server.url()).body, "ok");
    // Five dead entries, one opening for the job and five for the pool make 11. The unused count
    // stays at 5, so none of the new connections was thrown away.
    EXPECT_TRUE(server.settlesAt(11, 5));
}

// Sweeping closes the sockets of old entries without a job to prompt it, and opens nothing in
// their place: the accepted count stays at 5. The replacements come with the next job, 5 + 1 + 5 =
// 11.
TEST_F(ManagerTest, SweeperClosesOldIdleConnections) {
    TestServer server;
    ConnectionManagerHandle manager = connmanager(server.url());
    ASSERT_TRUE(server.settlesAt(5));
    sweepPools();
    EXPECT_TRUE(server.settlesAt(5, 0)) << "young entries stay open";
    at(61);
    sweepPools();
    EXPECT_TRUE(server.settlesAt(5, 5)) << "old entries lose their sockets";
    EXPECT_EQ(get(manager, server.url()).body, "ok") << "and are discarded when next looked at";
    EXPECT_TRUE(server.settlesAt(11, 5));
}

TEST_F(ManagerTest, UnreachableServerFailsAfterFiveAttempts) {
    std::string url = "http://127.0.0.1:" + std::to_string(loopback::closedPort()) + "/";
    ConnectionManagerHandle manager = connmanager(url);
    // The second round shows that a failed job leaves the manager working: it tries afresh, and
    // again five times, instead of giving up at once or repeating an old failure.
    for (int job = 0; job < 2; ++job) {
        ::testing::internal::CaptureStdout();
        try {
            get(manager, url);
            ADD_FAILURE() << "no failure";
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
        }
        std::string out = ::testing::internal::GetCapturedStdout();
        // Every failed attempt prints one line, while the caller sees a single exception for the
        // whole job.
        EXPECT_EQ(countLines(out, "connection error: openTCPConnection: connect to 127.0.0.1:"), 5u) << out;
    }
}

// The request's own URL is valid; it is the manager's that cannot be opened. Such a URL is not
// refused by connmanager but fails the job, after the same five attempts as a server that cannot
// be reached.
TEST_F(ManagerTest, BadServerUrlFailsTheJob) {
    ConnectionManagerHandle manager = connmanager("not a url");
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(get(manager, "http://127.0.0.1/"), std::runtime_error);
    EXPECT_EQ(countLines(::testing::internal::GetCapturedStdout(),
                         "connection error: openTCPConnection: not an absolute URL"),
              5u);
}

TEST_F(ManagerTest, FakeLatency) {
    TestServer server;
    ConnectionManagerHandle manager = connmanager(server.url());
    {
        // Set after the manager was made, and gone again for the last job below, so the variable
        // has to be looked up for each job and not once at the start.
        ScopedEnv latency("QUELVANE_FAKE_LATENCY", "250");
        ::testing::internal::CaptureStdout();
        PooledResult result = get(manager, server.url());
        auto returned = std::chrono::steady_clock::now();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "TESTING: Adding fake network latency (250 ms).\n");
        EXPECT_EQ(result.body, "ok");
        // Measured from the request's arrival at the server, so the delay is shown to lie between
        // the request and the caller's result.
        EXPECT_GE(returned - server.received().at(0).at, 250ms);
    }
    {
        // A value that is not purely a number fails the job instead of being read as 250. The
        // second call shows the worker survived the first failure, and the last job of the test
        // that it recovers completely.
        ScopedEnv latency("QUELVANE_FAKE_LATENCY", "250ms");
        EXPECT_THROW(get(manager, server.url()), std::runtime_error);
        EXPECT_THROW(get(manager, server.url()), std::runtime_error);
    }
    EXPECT_EQ(get(manager, server.url()).body, "ok");
}

TEST_F(ManagerTest, QueuedJobsGoOneAfterAnotherOnConnectionsOfTheirOwn) {
    struct Answered {
        size_t connection;
        std::chrono::steady_clock::time_point at;
    };
    // Declared before the server, whose handler uses both from its own threads, so that they
    // outlive it.
    std::mutex mutex;
    std::vector<Answered> answered;
    TestServer server([&](ServedConnection& connection, TestServer& self) {
        std::optional<std::string> request = connection.readRequest();
        if (!request) return self.countUnused();
        self.record(connection.id(), *request);
        // Holding each answer for 100 ms leaves a wide gap in which a second request sent too
        // early would be caught.
        std::this_thread::sleep_for(100ms);
        {
            // Noted before the answer goes out, so a request the answer let through comes later.
            std::lock_guard lock(mutex);
            answered.push_back({connection.id(), std::chrono::steady_clock::now()});
        }
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    ConnectionManagerHandle manager = connmanager(server.url());
    auto first = std::async(std::launch::async, [&] { return get(manager, server.url(), "a.php"); });
    auto second = std::async(std::launch::async, [&] { return get(manager, server.url(), "b.php"); });
    EXPECT_EQ(first.get().body, "ok");
    EXPECT_EQ(second.get().body, "ok");
    std::vector<TestServer::Received> received = server.received();
    ASSERT_EQ(received.size(), 2u);
    std::lock_guard lock(mutex);
    ASSERT_EQ(answered.size(), 2u);
    // Which of the two calls is queued first is up to the thread scheduler, so the checks use the
    // order of arrival and not the paths.
    EXPECT_NE(received[0].connection, received[1].connection);
    EXPECT_GE(received[1].at, answered[0].at) << "the second request waits for the first answer";
}

// The caller's deadline goes with the job to the worker, which reads the answer on its own
// thread: whatever holds the job there, the caller has its failure at the deadline, and the
// worker gives the job up then too.
TEST(ManagerDeadline, TheJobFailsAtTheCallersDeadlineWhateverHoldsIt) {
    // Both limits lie far above the job's 300 ms. A failure before the 1000 ms checked below can
    // then come from the deadline alone, not from a silent server or a slow connect.
    ScopedLimit silence(timeLimits.serverSilence, 1500ms);
    ScopedLimit connect(timeLimits.serverConnect, 1500ms);
    TestServer server([](ServedConnection& connection, TestServer& self) {
        std::optional<std::string> request = connection.readRequest();
        if (!request) return self.countUnused();
        self.record(connection.id(), *request);
        // The client sends no second request, so this read keeps the connection open without an
        // answer until the other side closes it.
        if (request->starts_with("GET /silent")) connection.readRequest();  // until the client gives up
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    loopback::FullListener full;
    const std::string unopened = "http://127.0.0.1:" + std::to_string(full.port) + "/";
    struct Case {
        std::string name;
        std::string url;
        std::string path;
        bool behindASilentJob;
    };
    // The three rows hold the job at different points: while waiting for an answer, while still
    // queued behind another job, and while its connection is being opened.
    for (const Case& c : std::vector<Case>{
             {"a silent answer", server.url(), "silent", false},
             {"a silent job queued before", server.url(), "ok", true},
             {"an opening that takes its time", unopened, "ok", false},
         }) {
        SCOPED_TRACE(c.name);
        ConnectionManagerHandle manager = connmanager(c.url);
        auto prepared = [&](const std::string& path) {
            return makerequest("ua", std::nullopt, *Uri::parseAbsolute(c.url + path), std::nullopt);
        };
        std::future<void> before;
        if (c.behindASilentJob) {
            // The server serves several rows and its record keeps growing, so the wait below looks
            // for one request more than before, not for a fixed number.
            const size_t received = server.received().size();
            // This job has no deadline, so it ends through the silence limit of 1500 ms. The job
            // under test must fail long before that, while the worker is still busy.
            before = std::async(std::launch::async,
                                [&] { EXPECT_THROW(pipecall(manager, prepared("silent")), std::system_error); });
            const auto bound = std::chrono::steady_clock::now() + 5s;
            while (server.received().size() == received && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(5ms);
            ASSERT_GT(server.received().size(), received) << "the silent job holds the worker";
        }
        const auto start = std::chrono::steady_clock::now();
        try {
            pipecall(manager, prepared(c.path), deadlineAfter(300ms, "the test's job"));
            ADD_FAILURE() << "answered";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::timed_out);
            EXPECT_EQ(std::string(e.what()).rfind("the test's job was not complete within 300 ms", 0), 0u) << e.what();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound rules out a failure for some other reason that came early; the upper
        // bound rules out waiting for one of the 1500 ms limits.
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 1000ms);

        // Unless a job without a deadline holds it, the worker is free for what comes next (here
        // the manager's end) at once, without a failed opening.
        if (before.valid()) before.get();
        // Capturing starts once the job ahead is finished, so what is looked at is the manager's
        // shutdown: an opening given up at the deadline must not be reported there as a connection
        // error.
        testing::internal::CaptureStdout();
        manager.reset();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find("connection error"), std::string::npos) << printed;
        // The row with a silent job ahead is left out, because waiting for that job has already
        // used up about 1500 ms.
        if (!c.behindASilentJob) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms) << "the worker held on";
        }
    }
}

}  // namespace
}  // namespace quelvane
