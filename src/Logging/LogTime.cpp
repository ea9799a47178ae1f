// Clock readings and durations as the logs print them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Logging.h"
#include "Logging/TextLogs.h"

namespace quelvane {

namespace {

// The broken-down time of a clock reading and its microseconds within the second.
struct SplitTime {
    std::time_t seconds;
    long micros;
};

SplitTime splitTime(TimePoint time) {
    using namespace std::chrono;
    const auto us = floor<microseconds>(time.time_since_epoch());
    const auto secs = floor<seconds>(us);
    return {static_cast<std::time_t>(secs.count()), static_cast<long>((us - secs).count())};
}

// "YYYY-MM-DD HH:MM:SS" and, unless it is zero, the fraction without trailing zeros.
std::string dateAndTime(const std::tm& tm, long micros) {
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = text;
    if (micros != 0) {
        std::snprintf(text, sizeof text, ".%06ld", micros);
        std::string fraction = text;
        fraction.erase(fraction.find_last_not_of('0') + 1);
        out += fraction;
    }
    return out;
}

std::string zoneName(const std::tm& tm) {
    if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') return tm.tm_zone;
    const int minutes = static_cast<int>(std::labs(tm.tm_gmtoff) / 60);
    char text[32];
    std::snprintf(text, sizeof text, "%c%02d%02d", tm.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

}  // namespace

std::string printUtcTime(TimePoint time) {
    const SplitTime split = splitTime(time);
    std::tm tm{};
    gmtime_r(&split.seconds, &tm);
    return dateAndTime(tm, split.micros) + " UTC";
}

std::string printZonedTime(TimePoint time) {
    const SplitTime split = splitTime(time);
    std::tm tm{};
    localtime_r(&split.seconds, &tm);
    return dateAndTime(tm, split.micros) + " " + zoneName(tm);
}

double elapsed_ms(TimePoint t1, TimePoint t2) { return std::chrono::duration<double, std::milli>(t2 - t1).count(); }

}  // namespace quelvane
