// The built proxy with far more browsers at once than it serves at once, under the usual limit
// of 1,024 descriptors: every request is answered, what the proxy holds stays bounded however
// many come together, and afterwards it holds what it held at the start and what its live session
// entries hold.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QuelvaneServer/Connections.h"
#include "support/DescriptorLimit.h"
#include "support/ProxyUnderTest.h"
#include "Threads.h"

namespace quelvane {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// The most descriptors and threads the proxy held at once, as often as they can be looked at,
// until it is stopped; meanwhile what the proxy prints is read, so that it never waits for its
// pipe.
class Watch {
public:
    explicit Watch(ProxyUnderTest& proxy)
        : sampler_([this, &proxy] {
              while (!stop_) {
                  descriptors_ = std::max(descriptors_.load(), descriptorsOf(proxy.pid()).size());
                  threads_ = std::max(threads_.load(), threadsOf(proxy.pid()));
                  (void)proxy.output();
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { stop(); }

    void stop() {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
    }
    size_t descriptors() const { return descriptors_; }
    size_t threads() const { return threads_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<size_t> descriptors_{0};
    std::atomic<size_t> threads_{0};
    std::thread sampler_;
};

TEST(ManyAtOnceEndToEnd, AThousandSessionsAtOnceUnderAThousandDescriptors) {
    constexpr size_t browsers = 1000;
    allowDescriptors(browsers + 200);
    ProxyUnderTest proxy;
    installMarkingScripts(proxy.work.path());
    auto id = [](size_t n) { return "many" + std::to_string(n); };
    for (size_t n = 0; n < browsers; ++n) proxy.standin.setSession({{"id", id(n)}, {"character", "Testchar"}});
    proxy.start({"prlimit", "--nofile=1024"});
    const Holdings start = holdingsOf(proxy.pid());  // with the entry of the request without a cookie

    Watch watch(proxy);
    std::vector<std::string> answers(browsers);
    std::vector<std::thread> threads;
    const auto began = std::chrono::steady_clock::now();
    for (size_t n = 0; n < browsers; ++n)
        threads.emplace_back([&, n] {
            try {
                answers[n] = rawExchange(proxy.port(), proxy.requestBytes("/main.php", id(n)), 90s);
            } catch (const std::exception& e) {
                answers[n] = e.what();
            }
        });
    for (std::thread& thread : threads) thread.join();
    const auto took = std::chrono::steady_clock::now() - began;
    watch.stop();

    // Answered within the 90 s each browser waits, a page or the busy answer of a session that
    // found no entry within 60 s.
    const std::string busy =
        "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
        "Error: Quelvane is busy: all 64 session entries are in use";
    size_t pages = 0, refused = 0;
    for (const std::string& answer : answers) {
        pages += answer.starts_with("HTTP/1.1 200 ");
        refused += answer.starts_with(busy);
    }
    EXPECT_EQ(pages + refused, browsers);
    EXPECT_THAT(proxy.output(), Not(HasSubstr("Too many open files")));
    std::printf("%zu pages and %zu busy answers in %lld ms; at the peak %zu descriptors and %zu threads\n", pages,
                refused, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                watch.descriptors(), watch.threads());
    // The browsers' 256 connections; two pools of five game-server connections per entry (a pool
    // is topped up only once its job is done, so an exchange's connection is one of the ten); the
    // standard streams, the listening socket, the sessions database with its two companions and
    // the five text logs; and in passing at most 96 game-server connections more: openings that
    // were already connecting when their entry was dropped (those not yet begun are abandoned),
    // each ending within the connect limit, and those that replace a pool's aged or closed
    // entries. On a loaded machine the openings of about five dropped entries overlap.
    EXPECT_LE(watch.descriptors(), maxOpenConnections + maxSessionEntries * 10 + 12 + 96);
    // The 8 of the process (main, page and chat workers, log writer, two sweepers, heap trimmer,
    // data loader); the 256 connections' threads and room for a short task beside each (a status
    // refresh, a page-load record); per entry its two workers and its ten openings. The threads of
    // the short tasks stay a while once idle, so a burst of openings counts in full.
    EXPECT_LE(watch.threads(), 8 + maxOpenConnections * 2 + maxSessionEntries * 12);

    // The last 64 sessions keep their entries; the one without a cookie was dropped for them.
    Holdings end;
    Holdings expected;
    EXPECT_TRUE(eventually(
        [&] {
            end = holdingsOf(proxy.pid());
            expected = withLiveEntries(start, maxSessionEntries - 1, end);
            return end == expected;
        },
        taskThreadKeepalive + 20s))
        << describe(end) << "; expected " << describe(expected);
}

}  // namespace
}  // namespace quelvane
