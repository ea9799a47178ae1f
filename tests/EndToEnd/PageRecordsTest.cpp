// Several browsers at once through the page road: every page answered keeps its record, one
// pageloads row and one detailed-log line, however many records are being made at a time.
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ProxyUnderTest.h"

namespace quelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The requested URL of every pageloads row in the databases of `dir` ("logs/raw/").
std::vector<std::string> rowUrls(const std::string& dir) {
    std::vector<std::string> urls;
    if (!fs::exists(dir)) return urls;
    for (const auto& file : fs::directory_iterator(dir)) {
        if (file.path().extension() != ".sqlite3") continue;
        Database db(file.path().string());
        for (const DbRow& row : dbQuery(db, "SELECT requestedurl FROM pageloads;")) urls.push_back(*row[0]);
    }
    return urls;
}

// The requested URL of every whole line of the detailed logs of `dir` ("logs/detailed/").
std::vector<std::string> lineUrls(const std::string& dir) {
    const std::string key = "(\"requested url\",\"";
    std::vector<std::string> urls;
    if (!fs::exists(dir)) return urls;
    for (const auto& file : fs::directory_iterator(dir)) {
        const std::string text = slurp(file.path());
        // A line still being written has no newline yet.
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            const size_t found = text.find(key, start);
            if (found == std::string::npos || found > end) {
                urls.push_back("a line without its requested url: " + text.substr(start, 200));
                continue;
            }
            const size_t from = found + key.size();
            urls.push_back(text.substr(from, text.find('"', from) - from));
        }
    }
    return urls;
}

std::vector<std::string> sorted(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    return values;
}

TEST(PageRecordsEndToEnd, EveryPageAnsweredByBrowsersAtOnceKeepsItsRowAndItsDetailedLogLine) {
    ProxyUnderTest proxy;
    installMarkingScripts(proxy.work.path());
    const std::vector<std::pair<std::string, std::string>> sessions = {
        {"abc123", "Testchar"}, {"def456", "Otherchar"}, {"records3", "Thirdchar"}, {"records4", "Fourthchar"}};
    proxy.recordSessions(sessions);
    // A page's record waits for the status after it: with api.php slow, the records of the four
    // sessions' pages are made side by side.
    proxy.standin.setConfig({{"delays", {{"/api.php", 30}}}});
    proxy.start();

    // Two browsers on each session, each page a URL of its own.
    constexpr int browsers = 8, pagesEach = 25;
    std::vector<std::vector<std::string>> answered(browsers);
    std::vector<std::thread> threads;
    for (int b = 0; b < browsers; ++b)
        threads.emplace_back([&, b] {
            const std::string& id = sessions[static_cast<size_t>(b) % sessions.size()].first;
            for (int page = 0; page < pagesEach; ++page) {
                const std::string target = "/inventory.php?n=" + std::to_string(b) + "-" + std::to_string(page);
                try {
                    if (proxy.request(target, id).statusLine == "HTTP/1.1 200 ")
                        answered[static_cast<size_t>(b)].push_back(target);
                } catch (const std::exception&) {
                    // not answered, so not expected in the records; the count below shows it
                }
            }
        });
    for (std::thread& thread : threads) thread.join();
    std::vector<std::string> expected;
    for (const auto& targets : answered) expected.insert(expected.end(), targets.begin(), targets.end());
    EXPECT_EQ(expected.size(), size_t{browsers * pagesEach});
    expected = sorted(expected);

    // The records are made beside the next pages; each lands within the bound or is lost.
    std::vector<std::string> rows, lines;
    eventually(
        [&] {
            rows = rowUrls(proxy.data.path() + "logs/raw");
            lines = lineUrls(proxy.data.path() + "logs/detailed");
            return rows.size() >= expected.size() && lines.size() >= expected.size();
        },
        60s);
    EXPECT_EQ(sorted(rows), expected);
    EXPECT_EQ(sorted(lines), expected);
}

}  // namespace
}  // namespace quelvane
