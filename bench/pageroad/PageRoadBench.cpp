// The page road against plain proxies: one page after another, each on a new connection as a
// browser's requests arrive, fetched from the stand-in game server directly, through nginx's
// proxy_pass and mitmproxy's reverse mode (when installed) and through quelvane with the shipped
// scripts and a readable state, and then with the character's stateset at three sizes. The
// targets take turns within each round, so a change in the machine's load reaches all of them
// alike. With --instructions, quelvane runs under callgrind instead and the same pages give the
// instructions it executes per page, in all its threads: a figure that the machine's load does
// not move.
//
//     quelvane_page_bench [--rounds N] [--big-rounds N] [--state-rounds N] [--instructions]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Anchors.h"
#include "ProcessFigures.h"
#include "support/ProxyUnderTest.h"
#include "support/Scoped.h"

namespace quelvane {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

const std::string sessionId = "abc123";  // the stand-in's logged-in Testchar
constexpr int warmUpPages = 20;
constexpr int instructionWarmUpPages = 5;  // under callgrind, each page is slow
constexpr int rssPages[] = {1000, 5000};
constexpr int stracePages = 200;

// The character stateset's sizes of the series by state size, as printed in its state file:
// entries of 20 bytes each, so 2 MB is 100,000 entries.
constexpr size_t stateBytes[] = {1'000, 100'000, 2'000'000};
constexpr size_t bytesPerEntry = 20;

struct Options {
    int rounds = 1000;
    int bigRounds = 100;
    int stateRounds = 100;
    bool instructions = false;
};

Options readOptions(int argc, char** argv) {
    const std::string usage =
        "usage: quelvane_page_bench [--rounds N] [--big-rounds N] [--state-rounds N] [--instructions]";
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--instructions") {
            options.instructions = true;
            continue;
        }
        int* value = name == "--rounds"         ? &options.rounds
                     : name == "--big-rounds"   ? &options.bigRounds
                     : name == "--state-rounds" ? &options.stateRounds
                                                : nullptr;
        if (!value || ++i == argc) throw std::runtime_error(usage);
        *value = std::stoi(argv[i]);
    }
    // The pages after the first series, up to the last count of `rssPages`, give the pages per second.
    const int lastRssCount = rssPages[std::size(rssPages) - 1];
    if (options.rounds < 1 || options.bigRounds < 1 || options.stateRounds < 1 ||
        warmUpPages + options.rounds >= lastRssCount)
        throw std::runtime_error("rounds: at least 1, and fewer than " + std::to_string(lastRssCount - warmUpPages));
    return options;
}

// A character stateset that prints as `bytes` bytes (up to the list's brackets): keys "k000000"
// and on, each with a five-digit value.
StringMap characterStateOf(size_t bytes) {
    StringMap state;
    for (size_t i = 0; i < bytes / bytesPerEntry; ++i) {
        char key[32], value[32];
        std::snprintf(key, sizeof key, "k%06zu", i);
        std::snprintf(value, sizeof value, "%05zu", i % 100'000);
        state.emplace(key, value);
    }
    return state;
}

// One page as a browser asks for it, answered with status 200 and exactly the stand-in's page.
class PageFetch {
public:
    PageFetch(std::string path, size_t bodySize) : path_(std::move(path)), bodySize_(bodySize) {}

    // The time from connecting to the close after the answer.
    double millis(int port) const {
        const std::string request = "GET " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 "
                                    "Firefox/128.0\r\nAccept: text/html,application/xhtml+xml,*/*;q=0.8\r\n"
                                    "Accept-Language: en-US,en;q=0.5\r\nCookie: PHPSESSID=" +
                                    sessionId + "\r\nConnection: close\r\n\r\n";
        const auto start = Clock::now();
        const std::string answer = rawExchange(port, request, std::chrono::seconds(60));
        const double taken = Millis(Clock::now() - start).count();
        const size_t headEnd = answer.find("\r\n\r\n");
        const bool ok = answer.starts_with("HTTP/1.") && answer.substr(8, 5) == " 200 " &&
                        headEnd != std::string::npos && answer.size() - headEnd - 4 == bodySize_;
        if (!ok) throw std::runtime_error("port " + std::to_string(port) + " answered: " + answer.substr(0, 600));
        return taken;
    }

    const std::string& path() const { return path_; }
    size_t bodySize() const { return bodySize_; }

private:
    std::string path_;
    size_t bodySize_;
};

// The size of the stand-in's page, as the check of every answer expects it.
PageFetch pageOf(const StandinServer& standin, const std::string& path) {
    const std::string answer =
        rawExchange(standin.port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=" + sessionId +
                                        "\r\nConnection: close\r\n\r\n");
    return PageFetch(path, answer.size() - answer.find("\r\n\r\n") - 4);
}

struct Target {
    std::string name;
    int port;
    std::vector<double> millis;
};

// The proxy with the shipped scripts and the state of a logged-in character, started under
// `wrapper` (none: as it is); it counts its pages, and notes its peak memory at the counts of
// `rssPages`.
class Quelvane {
public:
    explicit Quelvane(const std::vector<std::string>& wrapper = {}) {
        for (const auto& script : std::filesystem::directory_iterator(QUELVANE_SOURCE_DIR "/scripts"))
            std::filesystem::copy_file(script.path(), proxy_.work.file("scripts/" + script.path().filename().string()));
        proxy_.recordLogin(sessionId, "Testchar", 13);
        proxy_.start(wrapper);
    }

    // Written while the proxy runs: its next page reads the file anew.
    void setCharacterState(const StringMap& state) const { proxy_.writeState("char-Testchar.state", state); }

    // Waits until every page so far has its pageloads row, so that the work a page leaves
    // running beside the next ones is done.
    void waitForRecords() const {
        const std::string file = proxy_.data.path() + "logs/raw/Testchar-13.ascension-log.sqlite3";
        const bool recorded = eventually(
            [&] {
                if (!std::filesystem::exists(file)) return false;
                Database db(file);
                return *dbQuery(db, "SELECT count(*) FROM pageloads;").at(0).at(0) == std::to_string(pages_);
            },
            std::chrono::minutes(5));
        if (!recorded) throw std::runtime_error("the pages' records were not all written");
    }

    const StandinServer& standin() const { return proxy_.standin; }
    int port() const { return proxy_.port(); }
    pid_t pid() const { return proxy_.pid(); }
    int pages() const { return pages_; }
    const std::map<int, long>& peakRssKb() const { return peakRssKb_; }

    // Every page so far went the road of a readable state, as its debug line tells.
    void checkStateWasReadable() const {
        const std::string log = slurp(proxy_.work.file("debug-log.txt"));
        if (log.find("proxy handler: state{True}") == std::string::npos ||
            log.find("proxy handler: state{False}") != std::string::npos)
            throw std::runtime_error("the proxy could not read the character's state");
    }

    double fetch(const PageFetch& page) {
        const double taken = page.millis(proxy_.port());
        ++pages_;
        if (std::find(std::begin(rssPages), std::end(rssPages), pages_) != std::end(rssPages))
            peakRssKb_[pages_] = quelvane::peakRssKb(pid());
        if (pages_ % 100 == 0) housekeeping();
        return taken;
    }

private:
    // Between pages, unmeasured: the proxy's output is read so that it never waits on a full
    // pipe, and the stand-in forgets what it recorded, so that its memory stays flat.
    void housekeeping() {
        (void)proxy_.output();
        proxy_.standin.reset();
    }

    ProxyUnderTest proxy_;
    int pages_ = 0;
    std::map<int, long> peakRssKb_;
};

// `rounds` rounds of one page through each target, the first target changing every round.
void runRounds(std::vector<Target>& targets, Quelvane& quelvane, const PageFetch& page, int rounds) {
    auto fetchThrough = [&](Target& target) {
        return target.port == quelvane.port() ? quelvane.fetch(page) : page.millis(target.port);
    };
    for (Target& target : targets)
        for (int i = 0; i < warmUpPages; ++i) fetchThrough(target);
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < targets.size(); ++i) {
            Target& target = targets[(i + static_cast<size_t>(round)) % targets.size()];
            target.millis.push_back(fetchThrough(target));
        }
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::max<size_t>(rank, 1) - 1];
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

void printSeries(const std::string& title, const std::vector<Target>& targets, int rounds) {
    std::printf("\n%s, %d rounds (median and 95th percentile per page, in ms)\n", title.c_str(), rounds);
    std::printf("  %-20s %9s %9s %13s %11s\n", "", "median", "p95", "added median", "added p95");
    const double directMedian = percentile(targets[0].millis, 0.5), directP95 = percentile(targets[0].millis, 0.95);
    std::map<std::string, double> added;
    for (const Target& target : targets) {
        const double median = percentile(target.millis, 0.5), p95 = percentile(target.millis, 0.95);
        std::printf("  %-20s %9.3f %9.3f", target.name.c_str(), median, p95);
        if (&target != &targets[0]) std::printf(" %13.3f %11.3f", median - directMedian, p95 - directP95);
        std::printf("\n");
        added[target.name] = median - directMedian;
    }
    for (const Target& target : targets)
        if (&target != &targets[0] && target.name != "quelvane")
            std::printf("  quelvane's added median / %s's: %.1f\n", target.name.c_str(),
                        added["quelvane"] / added[target.name]);
}

// Direct, then each anchor that is installed, then quelvane.
std::vector<Target> targetsOf(const Quelvane& quelvane, const std::vector<std::unique_ptr<Anchor>>& anchors) {
    std::vector<Target> targets{{"direct (stand-in)", quelvane.standin().port(), {}}};
    for (const auto& anchor : anchors) targets.push_back({anchor->name(), anchor->port(), {}});
    targets.push_back({"quelvane", quelvane.port(), {}});
    return targets;
}

void printSyscalls(Quelvane& quelvane, const PageFetch& page) {
    const auto calls = countSyscalls(
        quelvane.pid(),
        [&] {
            for (int i = 0; i < stracePages; ++i) quelvane.fetch(page);
        },
        std::chrono::seconds(1));
    if (!calls) {
        std::printf(
            "quelvane's syscalls per page: strace is not installed or cannot attach (apt-get install strace)\n");
        return;
    }
    auto perPage = [&](std::initializer_list<const char*> names) {
        long sum = 0;
        for (const char* name : names) sum += calls->contains(name) ? calls->at(name) : 0;
        return static_cast<double>(sum) / stracePages;
    };
    long all = 0;
    for (const auto& [name, count] : *calls) all += count;
    std::printf(
        "quelvane's syscalls per page (strace, %d pages): fsync %.1f, rename %.1f, open %.1f, thread start %.1f, "
        "all %.1f\n",
        stracePages, perPage({"fsync", "fdatasync"}), perPage({"rename", "renameat", "renameat2"}),
        perPage({"open", "openat", "openat2", "creat"}), perPage({"clone", "clone3"}),
        static_cast<double>(all) / stracePages);
}

std::string stateTitle(size_t bytes) {
    return "character stateset of " + std::to_string(bytes) + " bytes (" + std::to_string(bytes / bytesPerEntry) +
           " entries), fight page";
}

// Rounds of `page` through every target, then their figures.
void series(const std::string& kind, Quelvane& quelvane, const std::vector<std::unique_ptr<Anchor>>& anchors,
            const PageFetch& page, int rounds) {
    std::vector<Target> targets = targetsOf(quelvane, anchors);
    runRounds(targets, quelvane, page, rounds);
    printSeries(kind + " " + page.path() + " (" + std::to_string(page.bodySize()) + " bytes)", targets, rounds);
}

// Pages through quelvane alone, up to the last count of `rssPages`: its pages per second, and
// its peak memory at each count.
void printThroughputAndMemory(Quelvane& quelvane, const PageFetch& page) {
    const int first = quelvane.pages() + 1;
    const auto start = Clock::now();
    while (quelvane.pages() < rssPages[std::size(rssPages) - 1]) quelvane.fetch(page);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("quelvane's pages per second, one after another (pages %d to %d): %.0f\n", first, quelvane.pages(),
                (quelvane.pages() - first + 1) / seconds);
    for (const auto& [pages, kb] : quelvane.peakRssKb())
        std::printf("quelvane's peak RSS at %d pages: %.1f MB\n", pages, kb / 1024.0);
}

void run(const Options& options) {
    std::printf("quelvane page road benchmark: %u cores, load average %s at the start\n",
                std::thread::hardware_concurrency(), loadAverage().c_str());
    Quelvane quelvane;
    std::vector<std::unique_ptr<Anchor>> anchors;
    for (auto start : {startNginx, startMitmproxy}) {
        if (auto anchor = start(quelvane.standin().port())) anchors.push_back(std::move(anchor));
    }
    if (anchors.size() < 2) std::printf("anchors missing: apt-get install nginx mitmproxy\n");

    const PageFetch fight = pageOf(quelvane.standin(), "/fight.php");
    series("fight page", quelvane, anchors, fight, options.rounds);
    quelvane.checkStateWasReadable();
    printThroughputAndMemory(quelvane, fight);
    printSyscalls(quelvane, fight);
    series("big page", quelvane, anchors, pageOf(quelvane.standin(), "/displaycollection.php"), options.bigRounds);
    for (size_t bytes : stateBytes) {
        quelvane.setCharacterState(characterStateOf(bytes));
        series(stateTitle(bytes), quelvane, {}, fight, options.stateRounds);
    }
    std::printf("\nload average %s at the end\n", loadAverage().c_str());
}

// Every page kind of `run` through quelvane alone, under callgrind: the instructions per page.
void runInstructions(const Options& options) {
    std::printf(
        "quelvane's instructions per page under callgrind: in all its threads (the page's record and\n"
        "status requests included), and of those in the page handler; the counts are in %s\n",
        InstructionCounter::directory().c_str());
    std::printf("  %-86s %13s %13s\n", "", "all", "handler");
    InstructionCounter counter;
    Quelvane quelvane(counter.wrapper());
    auto measure = [&](const std::string& title, const PageFetch& page, int pages) {
        for (int i = 0; i < instructionWarmUpPages; ++i) quelvane.fetch(page);
        quelvane.waitForRecords();
        counter.zero(quelvane.pid());
        for (int i = 0; i < pages; ++i) quelvane.fetch(page);
        quelvane.waitForRecords();
        const InstructionCounter::Dump dump = counter.dump(quelvane.pid());
        std::printf("  %-86s %13.0f %13.0f  %s\n", (title + ", " + std::to_string(pages) + " pages").c_str(),
                    static_cast<double>(dump.instructions) / pages, static_cast<double>(dump.inHandler) / pages,
                    std::filesystem::path(dump.file).filename().c_str());
    };
    const PageFetch fight = pageOf(quelvane.standin(), "/fight.php");
    measure("fight page " + fight.path(), fight, options.rounds);
    quelvane.checkStateWasReadable();
    const PageFetch big = pageOf(quelvane.standin(), "/displaycollection.php");
    measure("big page " + big.path(), big, options.bigRounds);
    for (size_t bytes : stateBytes) {
        quelvane.setCharacterState(characterStateOf(bytes));
        measure(stateTitle(bytes) + " " + fight.path(), fight, options.stateRounds);
    }
}

}  // namespace
}  // namespace quelvane

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as soon as it is known
    try {
        const quelvane::Options options = quelvane::readOptions(argc, argv);
        options.instructions ? quelvane::runInstructions(options) : quelvane::run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page road benchmark failed: %s\n", e.what());
        return 1;
    }
}
