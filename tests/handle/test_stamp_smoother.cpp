// Placement of capture packets on the application clock.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "stamp_smoother.h"

namespace {

struct Arrival {
    int64_t raw;
    int64_t pkg_id;
    int64_t expect;
};

std::vector<int64_t> run(int64_t avg, int64_t seed_raw, int64_t seed_id, const std::vector<Arrival>& in) {
    StampSmoother s;
    s.seed(seed_raw, seed_id);
    std::vector<int64_t> out;
    for (const Arrival& a : in) out.push_back(s.next(a.raw, a.pkg_id, avg));
    return out;
}

void expect_run(int64_t avg, int64_t seed_raw, int64_t seed_id, const std::vector<Arrival>& in) {
    const std::vector<int64_t> got = run(avg, seed_raw, seed_id, in);
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(got[i], in[i].expect) << "packet " << i;
}

}  // namespace

TEST(StampSmoother, PacketInterval) {
    EXPECT_EQ(StampSmoother::packet_interval_ms(10, 500), 20);
    EXPECT_EQ(StampSmoother::packet_interval_ms(50, 500), 100);
    EXPECT_EQ(StampSmoother::packet_interval_ms(7, 500), 14);  // truncated
    EXPECT_EQ(StampSmoother::packet_interval_ms(10, 0), 0);    // no rate: no interval
    EXPECT_EQ(StampSmoother::packet_interval_ms(0, 500), 0);
}

TEST(StampSmoother, OnTimeArrivalsNeverGoBack) {
    // avg 20, jitter within 8 ms: arrival time, but never below the previous stamp.
    expect_run(20, 1000, 1,
               {{1028, 2, 1028}, {1041, 3, 1041}, {1060, 4, 1060}, {1079, 5, 1079}, {1105, 6, 1105}});
    // An on-time arrival that lies before the previous (placed) stamp keeps it.
    expect_run(20, 1000, 1, {{1005, 2, 1020}, {1018, 3, 1020}});
}

TEST(StampSmoother, BurstAfterPauseIsSpreadByPacketNumbers) {
    // Three packets arrive together after a 3 x avg pause.
    expect_run(20, 1000, 1, {{1060, 2, 1020}, {1060, 3, 1040}, {1060, 4, 1060}});
}

TEST(StampSmoother, ImplausiblePacketNumbersUseElapsedTime) {
    // The packet number jumped by 60 within 2 s: d = inter / avg.
    expect_run(20, 1000, 1, {{1100, 61, 1100}});
    // Inter above 2 s: elapsed time even for consecutive numbers.
    expect_run(20, 1000, 1, {{3010, 2, 3000}});
    // A packet number going back counts by time as well, never backwards.
    expect_run(20, 1000, 10, {{1050, 5, 1040}, {1050, 4, 1040}});
}

TEST(StampSmoother, NoPlacedStampRunsMoreThanOneIntervalAheadOfTheArrivals) {
    // A late first packet, then the packets queued behind it all at once:
    // counted on by their numbers they would pass the arrivals by 60 ms and
    // hold the on-time stamps after them still. Held one interval ahead at
    // most, the time line meets the arrivals again at the first on-time one.
    expect_run(20, 1000, 1,
               {{1000, 2, 1020}, {1000, 3, 1020}, {1000, 4, 1020}, {1020, 5, 1020}, {1040, 6, 1040}, {1060, 7, 1060}});
    // A stall of over 2 s is counted by the time it took, then the packets
    // that queued behind it one by one: the same hold.
    expect_run(20, 1000, 1,
               {{1020, 2, 1020}, {4000, 3, 4000}, {4000, 4, 4020}, {4000, 5, 4020}, {4020, 6, 4020}, {4040, 7, 4040}});
}

TEST(StampSmoother, UnknownIntervalKeepsArrivalTimeWithoutGoingBack) {
    expect_run(0, 1000, 1, {{1030, 2, 1030}, {1020, 3, 1030}, {1090, 4, 1090}});
}

TEST(StampSmoother, ClockJumpingBackStartsOver) {
    // A jump back of more than 2 s: the stamps follow the new clock at once
    // instead of standing still until it has caught up.
    expect_run(20, 100000, 1, {{100020, 2, 100020}, {50000, 3, 50000}, {50020, 4, 50020}, {50040, 5, 50040}});
    // A small step back is absorbed: the packet is placed one interval on.
    expect_run(20, 100000, 1, {{100020, 2, 100020}, {99500, 3, 100040}});
}

TEST(StampSmoother, PacketNumbersWrapAtTheEndsOfTheirRange) {
    // Numbers come from the wire and may be anything: differences wrap, so
    // the top of the range is followed by its bottom, and a jump across half
    // the range is neither a late copy nor an overflow.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    StampSmoother s;
    s.seed(1000, kMax - 2);
    EXPECT_TRUE(s.late(kMax - 3));
    EXPECT_FALSE(s.late(kMin));
    EXPECT_FALSE(s.late(0));
    EXPECT_EQ(s.next(1100, kMin + 1, 20), 1080);  // four packets on, across the wrap
    EXPECT_TRUE(s.late(kMax));
    EXPECT_FALSE(s.late(0));
    EXPECT_EQ(s.next(1200, 0, 20), 1180);  // implausible step: counted by time
}
