// The software watchdog: expiry on the 32-bit millisecond clock, its wrap,
// feeds newer than the checker's clock reading, and what arming and copying
// change.
#include <gtest/gtest.h>

#include <cstdint>

#include "s_watchdog.h"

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

// The time since the feed as the 32-bit clock sees it: a difference of up to
// 0x7FFFFFFF ms is time that passed, anything larger a feed newer than the
// reading (no time at all); the time-out compares with what is left.
TEST(Watchdog, ElapsedTimeAndExpiryTable) {
    struct Case {
        uint32_t timeout, feed, now;
        uint32_t elapsed;
        bool expired;
    } cases[] = {
        {0, 500, 500, 0, false},                      // no time: even a zero time-out holds
        {0, 500, 501, 1, true},
        {1000, 0, 0x7FFFFFFFu, 0x7FFFFFFFu, true},    // the longest time that counts
        {1000, 0, 0x80000000u, 0, false},             // one more: a feed ahead of the clock
        {1000, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu, true},
        {0xFFFFFFFFu, 0, 0x7FFFFFFFu, 0x7FFFFFFFu, false},  // a time-out no difference exceeds
        {0x7FFFFFFEu, 10, 0x80000009u, 0x7FFFFFFFu, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.timeout << " " << c.feed << " " << c.now);
        SWatchDog dog = s_watchdog_creat(true, c.timeout);
        s_watchdog_feed_at(&dog, c.feed);
        EXPECT_EQ(s_watchdog_get_time_at(&dog, c.now), c.elapsed);
        EXPECT_EQ(s_watchdog_check_at(&dog, c.now), c.expired);
    }
}

// A copy is a snapshot of all three fields: arming, feeding or disabling
// either dog afterwards leaves the other as it was.
TEST(Watchdog, CopiesAreIndependentSnapshots) {
    SWatchDog a = s_watchdog_creat(true, 100);
    s_watchdog_feed_at(&a, 1000);
    SWatchDog b(a);
    s_watchdog_feed_at(&a, 5000);
    s_watchdog_set_timeout(&a, 10);
    s_watchdog_set_en(&a, false);
    EXPECT_TRUE(b.enable);
    EXPECT_EQ(b.timeout, 100u);
    EXPECT_EQ(b.feed_tick, 1000u);
    EXPECT_TRUE(s_watchdog_check_at(&b, 1101));
    EXPECT_FALSE(s_watchdog_check_at(&a, 1101));

    SWatchDog c = s_watchdog_creat(false, 7);
    c = b;
    s_watchdog_feed_at(&b, 2000);
    EXPECT_TRUE(c.enable);
    EXPECT_EQ(c.timeout, 100u);
    EXPECT_EQ(c.feed_tick, 1000u);
}
