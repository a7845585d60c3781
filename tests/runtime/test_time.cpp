#include <gtest/gtest.h>

#include "s_watchdog.h"
#include "wq_time.h"

TEST(Watchdog, ExpiryBoundaryAndWrap) {
    struct Case {
        uint32_t feed, now;
        bool expired;
    } cases[] = {
        {1000, 2000, false},               // exactly the time-out: not yet
        {1000, 2001, true},                // one past it
        {0xFFFFFF00u, 0x00000010u, false}, // across the 32-bit wrap: 272 ms
        {0xFFFFFF00u, 0x00000300u, true},  // 1024 ms across the wrap
    };
    for (const auto& c : cases) {
        SWatchDog dog = s_watchdog_creat(true, 1000);
        s_watchdog_feed_at(&dog, c.feed);
        EXPECT_EQ(s_watchdog_check_at(&dog, c.now), c.expired) << c.feed << " " << c.now;
        EXPECT_EQ(s_watchdog_get_time_at(&dog, c.now), c.now - c.feed);
    }
}

// Another thread fed the dog after the checker read the clock: the dog is
// fresh, not 49 days overdue.
TEST(Watchdog, FeedNewerThanTheClockReadingIsNoTime) {
    SWatchDog dog = s_watchdog_creat(true, 1000);
    s_watchdog_feed_at(&dog, 5000);
    EXPECT_EQ(s_watchdog_get_time_at(&dog, 4998), 0u);
    EXPECT_FALSE(s_watchdog_check_at(&dog, 4998));
    s_watchdog_feed_at(&dog, 0x00000005u);  // newer, across the wrap
    EXPECT_FALSE(s_watchdog_check_at(&dog, 0xFFFFFFF0u));
}

TEST(Watchdog, DisabledNeverExpiresAndSettersDoNotFeed) {
    SWatchDog dog = s_watchdog_creat(false, 10);
    s_watchdog_feed_at(&dog, 0);
    EXPECT_FALSE(s_watchdog_check_at(&dog, 100000));
    EXPECT_EQ(s_watchdog_get_time_at(&dog, 100000), 100000u);
    s_watchdog_set_en(&dog, true);
    s_watchdog_set_timeout(&dog, 50);
    EXPECT_EQ(dog.feed_tick, 0u);
    EXPECT_TRUE(s_watchdog_check_at(&dog, 51));
}

TEST(Watchdog, CreationFeeds) {
    SWatchDog dog = s_watchdog_creat(true, 60000);
    EXPECT_FALSE(s_watchdog_check(&dog));
    EXPECT_LT(s_watchdog_get_time(&dog), 60000u);
}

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
    EXPECT_GT(get_cur_time_ms_stamp(), 1700000000000LL);
}
