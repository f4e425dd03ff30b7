/*
 * Checks the day count, the seconds conversion and the zone queries against references outside the
 * code under test: a Python calendar, known day counts and POSIX zone strings. The zone test works
 * by changing the process-wide TZ variable, so it has to put the old value back for whatever runs
 * after it.
 */
#include "foundation/time/zor_time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(DayNumber, MatchesPythonOverTwoCenturies) {
    // Every third day from 1900 to 2100 with its Modified Julian Day, from a
    // calendar implementation that is not ours.
    const char* command = "/usr/bin/python3 -c \"import datetime as d\n"
                          "o=d.date(1858,11,17).toordinal()\n"
                          "x=d.date(1900,1,1)\n"
                          "while x<=d.date(2100,12,31):\n"
                          " print(x.year,x.month,x.day,x.toordinal()-o)\n"
                          " x+=d.timedelta(days=3)\n"
                          "\"";
    FILE* pipe = popen(command, "r");
    ASSERT_NE(pipe, nullptr);
    int y, m, d, mjd, compared = 0, wrong = 0;
    // A missing interpreter still gives a valid pipe, because popen only starts a shell; the loop
    // then reads nothing and the checks below fail.
    while (fscanf(pipe, "%d %d %d %d", &y, &m, &d, &mjd) == 4) {
        ++compared;
        // Only the first four mismatches are printed, but wrong goes on counting.
        if (DayNumber(y, m, d) != mjd && ++wrong < 5)
            ADD_FAILURE() << y << "-" << m << "-" << d << ": " << DayNumber(y, m, d) << " != " << mjd;
    }
    EXPECT_EQ(pclose(pipe), 0);
    // 201 years hold 73414 days, so a full run compares 24472 dates; fewer means the output broke
    // off.
    EXPECT_GT(compared, 24000);
    EXPECT_EQ(wrong, 0);
}

TEST(DayNumber, KnownDaysAndSeconds) {
    EXPECT_EQ(DayNumber(1970, 1, 1), 40587);
    // 30 years of 365 days plus 7 leap days.
    EXPECT_EQ(DayNumber(2000, 1, 1) - DayNumber(1970, 1, 1), 10957);
    EXPECT_EQ(DayNumber(2024, 3, 1) - DayNumber(2024, 2, 28), 2);
    EXPECT_EQ(DayNumber(2100, 3, 1) - DayNumber(2100, 2, 28), 1); // 2100 is no leap year

    struct tm epoch = {};
    epoch.tm_year = 70;
    epoch.tm_mday = 1;
    EXPECT_EQ(TmToSeconds(&epoch), 0);

    // Our conversion and the platform's agree both ways.
    for (time_t t : {time_t{0}, time_t{951782400}, time_t{1709251199}, time_t{4102444799}}) {
        struct tm record;
        ASSERT_NE(GmTimeSafe(t, &record), nullptr);
        EXPECT_EQ(TmToSeconds(&record), static_cast<int64_t>(t));
    }
}

TEST(PlatformZone, NamesAndOffsetsFollowTZ) {
    // Offsets are seconds west of UTC, so EST5 gives 18000 and CET-1 gives -3600.
    struct Case {
        const char* tz;
        const char* standard;
        const char* daylightName;
        int32_t offset;
        int32_t daylight;
    };
    const Case cases[] = {
        {"UTC0", "UTC", nullptr, 0, 0},
        {"EST5EDT,M3.2.0,M11.1.0", "EST", "EDT", 18000, 1},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "CET", "CEST", -3600, 1},
        {"<+0530>-5:30", "+0530", nullptr, -19800, 0},
    };
    const char* saved = getenv("TZ");
    // Copied because setenv may invalidate the string getenv returned; afterwards saved serves
    // only as a null check.
    std::string old = saved ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        EXPECT_STREQ(PlatformZoneName(false), c.standard);
        if (c.daylightName) {
            EXPECT_STREQ(PlatformZoneName(true), c.daylightName);
        }
        EXPECT_EQ(PlatformZoneOffset(), c.offset);
        EXPECT_EQ(PlatformDaylightFlag(), c.daylight);
        // The camera's own offset cannot be set here: the host's stays in effect.
        EXPECT_EQ(KSSetTimeZoneOffset(7200), c.offset);
    }
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
