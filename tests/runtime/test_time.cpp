/*
 * Checks calendar conversion with a whole-hour shift from UTC, then the two millisecond clocks.
 */
#include <gtest/gtest.h>

#include "wq_time.h"

TEST(Calendar, ShiftedUtcConversion) {
    struct tm a = wq_get_tm(1767225600, 0);
    EXPECT_EQ(a.tm_year + 1900, 2026);
    EXPECT_EQ(a.tm_mon, 0);
    EXPECT_EQ(a.tm_mday, 1);
    EXPECT_EQ(a.tm_hour, 0);
    EXPECT_EQ(a.tm_wday, 4);  // Thursday
    EXPECT_EQ(a.tm_yday, 0);
    struct tm b = wq_get_tm(1767225601, 8);
    EXPECT_EQ(b.tm_year + 1900, 2026);
    EXPECT_EQ(b.tm_hour, 8);
    EXPECT_EQ(b.tm_sec, 1);
    EXPECT_EQ(b.tm_wday, 4);
    EXPECT_EQ(b.tm_yday, 0);
    // Later instants equal the plain conversion, weekday included.
    time_t t = 1767225600 + 400LL * 86400 + 3 * 3600;
    struct tm plain {};
    gmtime_r(&t, &plain);
    // Three hours are taken off and given back as the shift, so every field must equal the plain
    // conversion of t.
    struct tm c = wq_get_tm(t - 3 * 3600, 3);
    EXPECT_EQ(c.tm_year, plain.tm_year);
    EXPECT_EQ(c.tm_yday, plain.tm_yday);
    EXPECT_EQ(c.tm_wday, plain.tm_wday);
    EXPECT_EQ(c.tm_hour, plain.tm_hour);
}

TEST(Clocks, MonotonicAndWall) {
    int64_t a = get_cur_time_ms();
    wq_sleep_ms(5);
    EXPECT_GE(get_cur_time_ms(), a + 4);
    // Counted from the Unix epoch, so this fails on a machine whose clock was never set.
    EXPECT_GT(get_cur_time_ms_stamp(), 1700000000000LL);
}
