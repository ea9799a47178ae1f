// When the game data files are rebuilt: the two markers in cache/data/ and the update policy.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>

#include "HardcodedGameStuff.h"
#include "Logging.h"
#include "Platform.h"
#include "ZeV/Util.h"

namespace quelvane {

namespace {

using namespace std::chrono;

constexpr const char* lastUpdateFile = "last_update";
constexpr const char* lastAttemptFile = "last_attempt";

constexpr seconds freshness{60 * 60 * 24};
constexpr seconds attemptThrottle{60 * 120};

// Every page starts an update and a download can take minutes: one runs at a time, and the
// others leave at once.
std::mutex updateRunning;

// Exactly `width` decimal digits.
bool readDigits(std::string_view& text, std::size_t width, int& value) {
    if (text.size() < width) return false;
    value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    text.remove_prefix(width);
    return true;
}

bool readLiteral(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

// A fraction of a second after its point, to the nanosecond (further digits are dropped).
std::optional<nanoseconds> readFraction(std::string_view& text) {
    std::size_t length = 0;
    std::int64_t nanos = 0;
    std::int64_t scale = 100'000'000;
    while (length < text.size() && text[length] >= '0' && text[length] <= '9') {
        nanos += (text[length] - '0') * scale;
        scale /= 10;
        ++length;
    }
    if (length == 0) return std::nullopt;
    text.remove_prefix(length);
    return nanoseconds(nanos);
}

// A time as printUtcTime writes it, "2026-12-20 15:29:47.5 UTC": one token of a marker.
struct UtcTime {
    TimePoint at;
};

// Such a time at the front of the text, taken from it.
std::optional<UtcTime> readUtcTime(std::string_view& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!(readDigits(text, 4, y) && readLiteral(text, "-") && readDigits(text, 2, mo) && readLiteral(text, "-") &&
          readDigits(text, 2, d) && readLiteral(text, " ") && readDigits(text, 2, h) && readLiteral(text, ":") &&
          readDigits(text, 2, mi) && readLiteral(text, ":") && readDigits(text, 2, s)))
        return std::nullopt;
    nanoseconds fraction{0};
    if (readLiteral(text, ".")) {
        const std::optional<nanoseconds> read = readFraction(text);
        if (!read) return std::nullopt;
        fraction = *read;
    }
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!readLiteral(text, " UTC") || !date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    return UtcTime{TimePoint(duration_cast<Clock::duration>(sys_days(date).time_since_epoch() + hours(h) + minutes(mi) +
                                                            seconds(s) + fraction))};
}

}  // namespace

template <>
struct Printed<UtcTime> {
    static void print(std::string& out, const UtcTime& time, bool) { out += printUtcTime(time.at); }
    static std::optional<UtcTime> read(PrintedReader& in, bool) { return in.lexeme(readUtcTime); }
};

namespace {

// What a marker file holds: the client version that wrote it and the time of its run.
using Marker = std::pair<std::string, UtcTime>;

std::string markerText(TimePoint time) { return printValue(Marker(clientNameVersion(), UtcTime{time})); }

// The marker in the file, read as any printed value is (so blanks may stand between its tokens);
// nothing when the file is missing or does not read, a trailing newline included.
std::optional<Marker> markerIn(const std::string& file) {
    const std::optional<std::string> text = readFileIfExists(dataFilePath(file));
    if (!text) return std::nullopt;
    return maybeRead<Marker>(*text);
}

void writeMarker(const std::string& file, const std::string& text) {
    writeExactFileViaTemp(dataFilePath(file), dataDirectory, text);
}

// Seconds in decimal with the fraction's trailing zeros dropped, then "s": "90061.25s".
std::string printAge(Clock::duration age) {
    const std::int64_t nanos = duration_cast<nanoseconds>(age).count();
    const std::uint64_t magnitude =
        nanos < 0 ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
    std::string out = (nanos < 0 ? "-" : "") + std::to_string(magnitude / 1'000'000'000);
    if (const std::uint64_t fraction = magnitude % 1'000'000'000; fraction != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, ".%09llu", static_cast<unsigned long long>(fraction));
        std::string text = digits;
        out += text.substr(0, text.find_last_not_of('0') + 1);
    }
    return out + "s";
}

// Whether the files are fresh, and their age when "last_update" tells it.
struct Staleness {
    bool fresh = false;
    std::optional<Clock::duration> age;
};

Staleness stalenessAt(TimePoint now) {
    const std::optional<Marker> update = markerIn(lastUpdateFile);
    if (!update) return {};
    const auto& [version, time] = *update;
    const Clock::duration age = now - time.at;
    return {version == clientNameVersion() && age < freshness, age};
}

bool attemptAllowedAt(TimePoint now) {
    const std::optional<Marker> attempt = markerIn(lastAttemptFile);
    if (!attempt) return true;
    const auto& [version, time] = *attempt;
    return version != clientNameVersion() || now - time.at >= attemptThrottle;
}

}  // namespace

std::string dataFilePath(const std::string& name) { return std::string(dataDirectory) + "/" + name; }

void updateDataFiles() { checkDataFileUpdate(floor<microseconds>(Clock::now())); }

void checkDataFileUpdate(TimePoint now) {
    const std::unique_lock running(updateRunning, std::try_to_lock);
    if (!running.owns_lock()) return;
    const Staleness staleness = stalenessAt(now);
    if (staleness.fresh || !attemptAllowedAt(now)) return;
    printLine(staleness.age ? "Updating data files... [" + printAge(*staleness.age) + " old]"
                            : "Downloading data files...");
    writeMarker(lastAttemptFile, markerText(now));
    try {
        downloadDataFiles(downloadDataFile("itemdescs.txt", itemNameOfRow));
        writeMarker(lastUpdateFile, markerText(now));
        printLine("Data files updated.");
    } catch (const std::exception& e) {
        printLine("Failed to update data files: " + std::string(e.what()));
        writeMarker(lastUpdateFile, "failed");
    }
}

}  // namespace quelvane
