// The built proxy's resident memory under large requests and answers, which only a build without
// sanitizers shows as it is (these tests carry the label "memory"): many large bodies at once, a
// large page and a large api.php status each raise it by a bounded amount, and it comes back
// within 64 MiB of where it was within 15 seconds. The shipped scripts run on a readable state.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ProxyUnderTest.h"
#include "ZeV/HttpLowlevel/WireFormat.h"

namespace quelvane {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Value;

constexpr size_t MiB = 1 << 20;

// The kernel's record of the most a process has had resident, in MiB, and its reset to now.
size_t peakResidentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) / 1024;
    throw std::runtime_error("no VmHWM for " + std::to_string(pid));
}

void resetPeakResident(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5\n"; }

class Memory : public ::testing::Test {
protected:
    Memory() {
        std::filesystem::create_directories(proxy.work.file("scripts"));
        for (const auto& script : std::filesystem::directory_iterator(QUELVANE_SOURCE_DIR "/scripts"))
            std::filesystem::copy_file(script.path(), proxy.work.file("scripts/" + script.path().filename().string()));
        proxy.recordLogin("abc123", "Testchar", 13);
    }

    // Starts the proxy, sends the small form of what is measured so that everything a page opens
    // once is open, and takes the resident memory then as the start.
    void startWith(const std::string& warmUp) {
        proxy.start();
        for (int n = 0; n < 3; ++n) ASSERT_EQ(parseAnswer(proxy.exchange(warmUp)).statusLine, "HTTP/1.1 200 ");
        start_ = residentMiB(proxy.pid());
        resetPeakResident(proxy.pid());
    }

    // How far the peak rose above the start; then that memory comes back within 15 s.
    size_t peakRiseAndReturn() {
        const size_t peak = peakResidentMiB(proxy.pid());
        const auto ended = std::chrono::steady_clock::now();
        size_t now = 0;
        EXPECT_TRUE(eventually([&] { return (now = residentMiB(proxy.pid())) < start_ + 64; }, 15s))
            << "resident " << now << " MiB, " << start_ << " MiB at the start";
        std::printf("resident memory: %zu MiB at the start, peak %zu MiB, %zu MiB %lld ms after the end\n", start_,
                    peak, now,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended)
                            .count()));
        return peak - start_;
    }

    std::string pageRequest(const std::string& target) const { return proxy.requestBytes(target, "abc123"); }

    ProxyUnderTest proxy;

private:
    size_t start_ = 0;
};

// A stand-in page that answers "ok", with a form field of `size` bytes beside the fields it reads.
std::string smallAnswerPost(const ProxyUnderTest& proxy, size_t size) {
    const std::string fields = "code=200&body=ok&text=";
    return proxy.requestBytes("/scenario/status", "abc123", fields + std::string(size - fields.size(), 'a'));
}

TEST_F(Memory, TwentyBodiesOfEightMiBAtOnce) {
    startWith(smallAnswerPost(proxy, 1000));
    const std::string post = smallAnswerPost(proxy, maxRequestBody);
    std::vector<std::string> answers(20);
    std::vector<std::thread> browsers;
    for (std::string& answer : answers) browsers.emplace_back([&] { answer = rawExchange(proxy.port(), post, 120s); });
    for (std::thread& browser : browsers) browser.join();
    for (const std::string& answer : answers) EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 300);
    EXPECT_LT(peakRiseAndReturn(), 300u);
}

// A page of `bytes` bytes of "x".
std::string largePage(size_t bytes) {
    return "/scenario/endless?head=" +
           formEscape("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(bytes) +
                      "\r\n\r\n") +
           "&piece=x";
}

// The bound on what a page answer of S bytes may add: 6·S + 64 MB.
size_t pageBoundMiB(size_t bytes) { return 6 * bytes / MiB + 64; }

TEST_F(Memory, ALargePage) {
    startWith(pageRequest(largePage(10000)));
    const size_t size = 60'000'000;
    ProxyAnswer answer = parseAnswer(proxy.exchange(pageRequest(largePage(size))));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 ");
    EXPECT_EQ(answer.body, std::string(size, 'x'));
    EXPECT_LT(peakRiseAndReturn(), pageBoundMiB(size));
}

TEST_F(Memory, ALargeApiStatusIsRefused) {
    startWith(pageRequest("/main.php"));
    const size_t size = 60'000'000;
    proxy.standin.setSession({{"id", "abc123"}, {"lastadv", {{"name", std::string(size, 'y')}}}});
    // The first page still has the status its warm-up left; the status it asks for afterwards
    // is the large one, which the next page needs.
    for (int n = 0; n < 2; ++n)
        EXPECT_EQ(parseAnswer(proxy.exchange(pageRequest("/main.php"))).statusLine, "HTTP/1.1 200 ");
    EXPECT_TRUE(eventually([&] { return Value(proxy.output(), HasSubstr("longer than the limit of 8388608 bytes")); }))
        << proxy.output();
    EXPECT_LT(peakRiseAndReturn(), pageBoundMiB(size));
}

}  // namespace
}  // namespace quelvane
