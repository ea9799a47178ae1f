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

// What a marker file holds: the client version that wrote it and the time of its run.
struct Marker {
    std::string version;
    TimePoint time;
};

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

// The time as printUtcTime writes it: "2026-12-20 15:29:47.5 UTC".
std::optional<TimePoint> readUtcTime(std::string_view text) {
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
    if (text != " UTC" || !date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    return TimePoint(duration_cast<Clock::duration>(sys_days(date).time_since_epoch() + hours(h) + minutes(mi) +
                                                    seconds(s) + fraction));
}

// The printed pair (version, time); anything else, a trailing newline included, is no marker.
std::optional<Marker> readMarker(std::string_view text) {
    if (!readLiteral(text, "(")) return std::nullopt;
    const auto version = readPrefix<std::string>(text);
    if (!version) return std::nullopt;
    std::string_view rest = version->second;
    if (!readLiteral(rest, ",") || !rest.ends_with(')')) return std::nullopt;
    const std::optional<TimePoint> time = readUtcTime(rest.substr(0, rest.size() - 1));
    if (!time) return std::nullopt;
    return Marker{version->first, *time};
}

std::string markerText(TimePoint time) {
    return "(" + printValue(clientNameVersion()) + "," + printUtcTime(time) + ")";
}

// The marker in the file; nothing when the file is missing or does not read.
std::optional<Marker> markerIn(const std::string& file) {
    const std::optional<std::string> text = readFileIfExists(dataFilePath(file));
    if (!text) return std::nullopt;
    return readMarker(*text);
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
    const Clock::duration age = now - update->time;
    return {update->version == clientNameVersion() && age < freshness, age};
}

bool attemptAllowedAt(TimePoint now) {
    const std::optional<Marker> attempt = markerIn(lastAttemptFile);
    return !attempt || attempt->version != clientNameVersion() || now - attempt->time >= attemptThrottle;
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
