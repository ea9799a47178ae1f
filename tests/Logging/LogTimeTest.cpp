/*
 * Checks how log times are printed in UTC and in the local zone, and how a time span becomes
 * milliseconds. Nearly all of it starts from one fixed instant, shifted by small amounts or viewed
 * from different time zones.
 */
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/Scoped.h"

#include "Logging.h"
#include "Logging/TextLogs.h"
#include "support/EnvVar.h"

namespace quelvane {
namespace {

using namespace std::chrono;

// 2011-06-01 09:05:07 UTC plus `extra`.
TimePoint juneFirst(nanoseconds extra = {}) {
    // The sum is made in nanoseconds and cut to the clock's own tick, which may be coarser.
    return TimePoint(
        duration_cast<Clock::duration>(sys_days{year{2011} / 6 / 1}.time_since_epoch() + 9h + 5min + 7s + extra));
}

TEST(LogTime, UtcTimeDropsTrailingZerosOfTheMicroseconds) {
    // A fraction of zero loses its point as well. Anything below a microsecond is cut, not
    // rounded: 1999 ns prints as .000001 and 999 ns as nothing.
    const struct {
        nanoseconds extra;
        const char* printed;
    } cases[] = {
        {250ms, "2011-06-01 09:05:07.25 UTC"},      {0ns, "2011-06-01 09:05:07 UTC"},
        {1us, "2011-06-01 09:05:07.000001 UTC"},    {123456us, "2011-06-01 09:05:07.123456 UTC"},
        {1999ns, "2011-06-01 09:05:07.000001 UTC"},  // the clock is read in microseconds
        {999ns, "2011-06-01 09:05:07 UTC"},
    };
    for (const auto& c : cases) EXPECT_EQ(printUtcTime(juneFirst(c.extra)), c.printed) << c.printed;
}

// The second argument minus the first, so a pair in reverse order gives a negative number.
TEST(LogTime, ElapsedIsTheExactDifferenceInMilliseconds) {
    EXPECT_DOUBLE_EQ(elapsed_ms(juneFirst(), juneFirst(1234567us)), 1234.567);
    EXPECT_DOUBLE_EQ(elapsed_ms(juneFirst(), juneFirst()), 0.0);
    EXPECT_DOUBLE_EQ(elapsed_ms(juneFirst(2ms), juneFirst()), -2.0);
}

TEST(LogTime, ZonedTimeIsLocalWithTheZonesAbbreviation) {
    // In these POSIX zone texts the sign is reversed: JST-9 is nine hours ahead of UTC, so 09:05
    // prints as 18:05.
    const struct {
        const char* tz;
        const char* printed;
    } cases[] = {
        {"UTC0", "2011-06-01 09:05:07.25 UTC"},
        {"JST-9", "2011-06-01 18:05:07.25 JST"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2011-06-01 11:05:07.25 CEST"},  // summer time
        {"<+0530>-5:30", "2011-06-01 14:35:07.25 +0530"},
        {"<-03>3", "2011-06-01 06:05:07.25 -03"},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.tz);
        EXPECT_EQ(printZonedTime(juneFirst(250ms)), c.printed) << c.tz;
    }
    ScopedTimeZone zone("JST-9");
    EXPECT_EQ(printZonedTime(juneFirst()), "2011-06-01 18:05:07 JST");
}

}  // namespace
}  // namespace quelvane
