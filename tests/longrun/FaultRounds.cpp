// Rounds of 50 browsers on 5 session cookies against a proxy with shortened time limits, pages
// with readable state mixed with the stand-in's faults (drops, resets, short bodies, silence,
// redirect loops), each round ended by a kill -9 while pages are in flight. The last round ends
// without a kill: the browsers stop, and the proxy must give back what it held at its start,
// beside what its 5 live session entries keep.
#include <atomic>
#include <thread>
#include <utility>

#include "LongRun.h"
#include "support/ProxyUnderTest.h"

namespace quelvane::longrun {

namespace {

using namespace std::chrono_literals;

// The limits given to the proxy: connect, silence, whole answer.
constexpr auto connectLimit = 500ms;
constexpr auto silenceLimit = 1000ms;
constexpr auto answerLimit = 1500ms;
constexpr int browsers = 50;
constexpr int sessionCount = 5;
// A session's pages go one after another, so a page may wait for those of the other browsers
// on its session, each ended by the limits at the latest; beyond that the scripts' time, on a
// machine the sanitizers and the other runs slow down.
constexpr auto longestWait = (browsers / sessionCount) * (connectLimit + answerLimit) + 10s;
// How long a browser waits for an answer: longer than any the proxy may take, so that a late
// one is measured.
constexpr auto browserPatience = 2 * longestWait;

struct Target {
    std::string what;  // its name in the counts
    std::string path;
    bool fault;  // else a page through the marking scripts
};

const std::vector<Target>& targets() {
    static const std::vector<Target> all = {
        {"pages", "/inventory.php", false},
        {"fights", "/fight.php", false},
        {"drops", "/scenario/drop", true},
        {"resets", "/scenario/reset", true},
        {"short bodies", "/scenario/short?missing=100", true},
        {"silences", "/scenario/silent?s=3", true},
        {"silences after a head", "/scenario/silent?s=3&head=1", true},
        {"redirect loops", "/scenario/redirect?n=1000000", true},
    };
    return all;
}

std::string sessionId(int n) { return "fault" + std::to_string(n + 1); }

class FaultRounds {
public:
    FaultRounds(const FaultOptions& options, std::mt19937& random) : options_(options), random_(random) {
        installMarkingScripts(proxy_.work.path());
        proxy_.command = {QUELVANE_BINARY_DIR "/tests/quelvane_short_limits", std::to_string(connectLimit.count()),
                          std::to_string(silenceLimit.count()), std::to_string(answerLimit.count())};
        for (int n = 0; n < sessionCount; ++n) {
            const std::string character = "Faultchar" + std::to_string(n + 1);
            proxy_.standin.setSession({{"id", sessionId(n)}, {"character", character}});
            proxy_.recordLogin(sessionId(n), character, 1);
        }
    }

    bool run() {
        const Clock::time_point end = Clock::now() + options_.duration;
        int round = 0;
        // The last round needs about a minute and a half: its pages, and the wait for the
        // background threads to end.
        while (Clock::now() + 2min < end) {
            ++round;
            proxy_.start();
            data().expectNoTemporaryFiles(proxy_.work.path(), tally_, round);
            runBrowsers(round, std::chrono::seconds(std::uniform_int_distribution<int>(3, 40)(random_)));
            data().expectReadable(tally_, round);
        }
        ++round;
        proxy_.start();
        data().expectNoTemporaryFiles(proxy_.work.path(), tally_, round);
        const Holdings start = settledHoldings();
        runBrowsers(round, 30s, false);
        expectHoldingsBack(round, start);
        proxy_.kill();
        data().expectReadable(tally_, round);

        std::cout << "Fault rounds: " << round << " in " << options_.duration.count() << " min, limits "
                  << connectLimit.count() << "/" << silenceLimit.count() << "/" << answerLimit.count()
                  << " ms, longest answer " << longest_.load() << " ms (at most " << longestWait.count()
                  << " ms allowed)\n";
        tally_.print(std::cout);
        return !tally_.failed();
    }

private:
    // The browsers ask for pages for `length`; then the proxy is killed with pages in flight, or
    // the browsers finish their pages.
    void runBrowsers(int round, std::chrono::milliseconds length, bool killAtTheEnd = true) {
        std::atomic<bool> stop{false};
        std::atomic<bool> killed{false};
        std::atomic<int> browsing{browsers};
        std::vector<std::thread> threads;
        for (int n = 0; n < browsers; ++n)
            threads.emplace_back([&, n, seed = random_()] {
                std::mt19937 random(seed);
                while (!stop) browse(round, sessionId(n % sessionCount), random, killed);
                --browsing;
            });
        const Clock::time_point end = Clock::now() + length;
        drainOutputUntil([&] { return Clock::now() >= end; });
        if (killAtTheEnd) {
            if (!proxy_.running()) tally_.fail(round, "the proxy ended by itself:\n" + proxy_.output());
            killed = true;
            proxy_.kill();
            tally_.count("kills with pages in flight");
        }
        stop = true;
        drainOutputUntil([&] { return browsing == 0; });
        for (std::thread& thread : threads) thread.join();
        if (!killAtTheEnd && !proxy_.running()) tally_.fail(round, "the proxy ended by itself:\n" + proxy_.output());
    }

    // The proxy prints lines for failed pages: they are read while `done` does not hold, so that
    // its output pipe never fills and stops it.
    template <class Done>
    void drainOutputUntil(Done&& done) {
        while (!done()) {
            proxy_.output();
            std::this_thread::sleep_for(100ms);
        }
    }

    // One request of a browser: a page or a fault, each with what its answer must be.
    void browse(int round, const std::string& session, std::mt19937& random, const std::atomic<bool>& killed) {
        const Target& target = targets()[std::uniform_int_distribution<size_t>(0, targets().size() - 1)(random)];
        const std::string path = target.path + (target.path.find('?') == std::string::npos ? "?" : "&") +
                                 "r=" + std::to_string(random() % 1000);
        const Clock::time_point start = Clock::now();
        std::optional<ProxyAnswer> answer;
        std::string failure;
        try {
            answer = parseAnswer(rawExchange(proxy_.port(), proxy_.requestBytes(path, session), browserPatience));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (killed) return;  // cut by the kill
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        for (int64_t seen = longest_; took.count() > seen && !longest_.compare_exchange_weak(seen, took.count());) {
        }
        tally_.count(target.what);
        tally_.count(took < 2s ? "answers within 2 s" : took < 10s ? "answers within 10 s" : "answers after 10 s");
        if (!answer) return tally_.fail(round, path + ": no answer (" + failure + ")");
        if (took > longestWait) tally_.fail(round, path + " took " + std::to_string(took.count()) + " ms");
        // A fault fails the page (the intercepting script shows the failure) or hands on the
        // redirect; any answer in time will do. A page must come through the scripts.
        if (!target.fault && !(answer->statusLine == "HTTP/1.1 200 " && answer->body.starts_with("[printer ")))
            tally_.fail(round, path + " answered " + answer->statusLine + answer->body.substr(0, 200));
    }

    // What the proxy holds once its start is over: the same twice a second apart.
    Holdings settledHoldings() const {
        Holdings last = holdingsOf(proxy_.pid());
        eventually(
            [&] {
                std::this_thread::sleep_for(1s);
                const Holdings now = holdingsOf(proxy_.pid());
                return std::exchange(last, now) == now;
            },
            30s);
        return last;
    }

    // Once the background threads have ended (a task thread ends after some idle seconds), the
    // proxy holds what it did at the start, and per live session entry its connection managers
    // and their pools, which the sweeper may have emptied.
    void expectHoldingsBack(int round, const Holdings& start) {
        Holdings end;
        Holdings expected;
        eventually(
            [&] {
                proxy_.output();
                end = holdingsOf(proxy_.pid());
                expected = withLiveEntries(start, sessionCount, end);
                return end.threads == expected.threads && end.otherFiles == expected.otherFiles &&
                       end.sockets <= expected.sockets;
            },
            30s);
        std::cout << "Holdings at the start of the last round: " << describe(start) << "\nafter it: " << describe(end)
                  << "\nexpected: " << describe(expected) << " (sockets at most)\n";
        if (end.threads != expected.threads || end.otherFiles != expected.otherFiles || end.sockets > expected.sockets)
            tally_.fail(round, "the proxy holds " + describe(end) + ", expected " + describe(expected));
    }

    DataDirectory data() const { return {proxy_.data.path()}; }

    FaultOptions options_;
    std::mt19937& random_;
    ProxyUnderTest proxy_;
    Tally tally_;
    std::atomic<int64_t> longest_{0};
};

}  // namespace

bool runFaultRounds(const FaultOptions& options, std::mt19937& random) { return FaultRounds(options, random).run(); }

}  // namespace quelvane::longrun
