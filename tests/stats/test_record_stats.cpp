#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "record_stats.h"

namespace {

constexpr int64_t kT0 = 1718000000000;  // a wall-clock ms stamp

// Feeds packets like the handle does: a notify-id counter that the loss
// callback may advance, incremented after each packet.
struct Feeder {
    explicit Feeder(int64_t ms_per_pkg = 20, double rate = 500.0)
        : stats(ms_per_pkg, rate) {
        stats.set_pkg_lost_cb([this](int64_t last, int64_t lost, int64_t ms) {
            calls.emplace_back(last, lost, ms);
            if (accept) notify_id += lost;
            return notify_id;
        });
    }
    void push(int64_t pkg_id, int64_t ms) {
        stats.push_pkg(notify_id, pkg_id, ms);
        ++notify_id;
    }
    // `count` consecutive packet ids from `first_id`, `step` ms apart from `t`.
    void run(int64_t first_id, int64_t count, int64_t t, int64_t step) {
        for (int64_t i = 0; i < count; ++i) push(first_id + i, t + i * step);
    }

    RecordStats stats;
    int64_t notify_id = 0;
    bool accept = true;
    std::vector<std::tuple<int64_t, int64_t, int64_t>> calls;
};

}  // namespace

TEST(RecordStats, PacketDurationAndConstruction) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int32_t len;
        double rate;
        int64_t ms;
    } durations[] = {{10, 500, 20}, {50, 500, 100}, {10, 250, 40}, {10, 300, 33}, {0, 0, 0},
                     {10, 0, 0},    {0, 500, 0},    {1, 5000, 0},  {-10, 500, 0}, {10, nan, 0}};
    for (const auto& c : durations)
        EXPECT_EQ(record_pkg_duration_ms(c.len, c.rate), c.ms) << c.len << "/" << c.rate;

    EXPECT_EQ(RecordStats(20, 500.0).points_per_pkg(), 10);
    EXPECT_EQ(RecordStats(100, 500.0).points_per_pkg(), 50);

    // No statistics object without a usable packet duration or nominal rate.
    struct Bad {
        int64_t ms;
        double rate;
    } bad[] = {{0, 500.0}, {-20, 500.0}, {20, 0.0}, {20, -1.0}, {20, nan},
               {20, std::numeric_limits<double>::infinity()}};
    for (const auto& b : bad) {
        EXPECT_EQ(RecordStats::create(b.ms, b.rate), nullptr) << b.ms << " " << b.rate;
        EXPECT_THROW(RecordStats(b.ms, b.rate), std::invalid_argument);
    }
    EXPECT_NE(RecordStats::create(20, 500.0), nullptr);
}

TEST(RecordStats, RunEntriesAndSplitRate) {
    // Runs longer than ten minutes of nominal packets are measured; shorter
    // recordings report the nominal rate.
    struct Case {
        const char* name;
        int64_t ms_per_pkg;
        double nominal;
        int64_t packets;
        int64_t step_ms;
        size_t runs;
        double rate;
    } cases[] = {
        {"45000 x 20 ms", 20, 500.0, 45000, 20, 1, 500.0},
        {"exactly ten minutes", 20, 500.0, 30001, 20, 0, 500.0},
        {"one past ten minutes", 20, 500.0, 30002, 20, 1, 500.0},
        {"short, nominal 250", 20, 250.0, 100, 20, 0, 250.0},
        {"50-sample packets", 100, 500.0, 7000, 100, 1, 500.0},
        {"slow clock", 20, 500.0, 40000, 25, 1, 400.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder f(c.ms_per_pkg, c.nominal);
        f.run(7, c.packets, kT0, c.step_ms);
        f.stats.end_record();
        auto splits = f.stats.closed_splits();
        ASSERT_EQ(splits.size(), 1u);
        const RecordSplit& s = *splits[0];
        ASSERT_EQ(s.sp_list.size(), c.runs);
        if (c.runs == 1) {
            EXPECT_EQ(s.sp_list[0].second, c.packets - 1);
            EXPECT_DOUBLE_EQ(s.sp_list[0].first, c.rate);
        }
        EXPECT_DOUBLE_EQ(s.sample_rate, c.rate);
        EXPECT_EQ(s.split_start_ms, kT0);
        EXPECT_EQ(s.split_end_ms, kT0 + (c.packets - 1) * c.step_ms);
        EXPECT_EQ(s.notify_start_id, 0);
        EXPECT_EQ(s.notify_end_id, c.packets - 1);
        EXPECT_TRUE(s.lost_pkg.empty());
        EXPECT_TRUE(f.calls.empty());
    }
}

TEST(RecordStats, SplitRateIsRunLengthWeightedMean) {
    Feeder f;
    f.run(0, 40000, kT0, 20);                    // 39999 intervals at 500 Hz
    const int64_t t1 = kT0 + 39999 * 20 + 5000;  // repeated id after 5 s: a break
    f.run(39999, 35000, t1, 25);                 // 34999 intervals at 400 Hz
    f.stats.end_record();
    auto splits = f.stats.closed_splits();
    ASSERT_EQ(splits.size(), 1u);
    ASSERT_EQ(splits[0]->sp_list.size(), 2u);
    const double expect = (39999.0 * 500.0 + 34999.0 * 400.0) / (39999.0 + 34999.0);
    EXPECT_NEAR(splits[0]->sample_rate, expect, 1e-9);
}

TEST(RecordStats, LossEstimateRules) {
    struct Case {
        const char* name;
        int64_t next_id;   // previous packet id is 100
        int64_t interval;  // ms after the previous packet
        int64_t lost;      // booked lost count
    } cases[] = {
        {"id jump of 3", 103, 60, 2},
        {"id rule upper bound", 199, 9999, 98},
        {"id jump 99 but too long: time rule", 199, 10000, 499},
        {"jump of 200: time rule", 300, 4000, 199},
        {"jump of 100: time rule", 200, 2000, 99},
        {"short jump after 12 s: time rule", 105, 12000, 599},
        {"time rule rounds half away from zero", 100, 30, 1},
        {"time rule just below half", 100, 29, 0},
        {"repeated id, no delay", 100, 0, 0},
        {"decreasing id", 99, 20, 0},
        {"clock went back", 103, -500, 2},
        {"repeated id, clock went back", 100, -500, 0},
        {"gap 299999 ms still estimated", 105, 299999, 14999},
        {"gap of 300000 ms: no estimate", 105, 300000, 0},
        {"gap of an hour: no estimate", 100000, 3000000, 0},
    };
    for (bool accept : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (accept ? " (accepted)" : " (declined)"));
            Feeder f;
            f.accept = accept;
            f.run(98, 3, kT0, 20);  // ids 98..100, notify ids 0..2
            const int64_t t = kT0 + 40 + c.interval;
            f.push(c.next_id, t);   // notify id 3 before any callback
            f.push(c.next_id + 1, t + 20);
            f.stats.end_record();

            auto splits = f.stats.closed_splits();
            ASSERT_EQ(splits.size(), 1u);
            ASSERT_EQ(splits[0]->lost_pkg.size(), 1u);
            const PointsLost& ev = splits[0]->lost_pkg[0];
            EXPECT_EQ(ev.lost_count, c.lost);
            EXPECT_EQ(ev.time_stamp, t);
            if (c.lost > 0) {
                ASSERT_EQ(f.calls.size(), 1u);
                EXPECT_EQ(f.calls[0], std::make_tuple(int64_t{2}, c.lost, c.interval));
            } else {
                EXPECT_TRUE(f.calls.empty());
            }
            // The packet after the gap carries the id the callback returned.
            const int64_t after_gap = (accept && c.lost > 0) ? 3 + c.lost : 3;
            EXPECT_EQ(ev.notify_id, after_gap);
            EXPECT_EQ(splits[0]->notify_end_id, after_gap + 1);
            EXPECT_EQ(splits[0]->split_end_ms, t + 20);
        }
    }
}

TEST(RecordStats, OneHourSplits) {
    struct Case {
        const char* name;
        int64_t id_jump;      // packet-id step across the split boundary
        int64_t lost_booked;  // -1: no event
    } cases[] = {
        {"continuous", 1, -1},
        {"gap on the boundary is booked", 4, 3},
        {"repeat on the boundary is booked", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder f;
        // 180002 packets 20 ms apart: the last one lies 3600020 ms after the
        // first, more than one hour, and closes the split.
        f.run(0, 180002, kT0, 20);
        ASSERT_EQ(f.stats.closed_splits().size(), 1u);
        EXPECT_EQ(f.stats.open_split().split_start_ms, -1);

        f.push(180001 + c.id_jump, kT0 + 180002 * 20);
        f.run(180002 + c.id_jump, 99, kT0 + 180003 * 20, 20);
        f.stats.end_record();

        auto splits = f.stats.closed_splits();
        ASSERT_EQ(splits.size(), 2u);
        EXPECT_EQ(splits[0]->split_start_ms, kT0);
        EXPECT_EQ(splits[0]->split_end_ms, kT0 + 3600020);
        EXPECT_EQ(splits[0]->notify_end_id, 180001);
        EXPECT_DOUBLE_EQ(splits[0]->sample_rate, 500.0);
        EXPECT_TRUE(splits[0]->lost_pkg.empty());

        const int64_t lost = c.lost_booked > 0 ? c.lost_booked : 0;
        EXPECT_EQ(splits[1]->split_start_ms, kT0 + 3600040);
        EXPECT_EQ(splits[1]->notify_start_id, 180002 + lost);
        EXPECT_EQ(splits[1]->notify_end_id, 180101 + lost);
        if (c.lost_booked < 0) {
            EXPECT_TRUE(splits[1]->lost_pkg.empty());
        } else {
            ASSERT_EQ(splits[1]->lost_pkg.size(), 1u);
            EXPECT_EQ(splits[1]->lost_pkg[0].lost_count, c.lost_booked);
            EXPECT_EQ(splits[1]->lost_pkg[0].notify_id, 180002 + lost);
            EXPECT_EQ(splits[1]->lost_pkg[0].time_stamp, kT0 + 3600040);
        }
        EXPECT_EQ(f.calls.size(), c.lost_booked > 0 ? 1u : 0u);
    }
}

TEST(RecordStats, EndRecordClosesOnlyNonEmptySplits) {
    Feeder f;
    f.stats.end_record();
    f.stats.new_split();
    EXPECT_TRUE(f.stats.closed_splits().empty());

    f.run(0, 10, kT0, 20);
    f.stats.end_record();
    f.stats.end_record();
    auto splits = f.stats.closed_splits();
    ASSERT_EQ(splits.size(), 1u);
    EXPECT_DOUBLE_EQ(splits[0]->sample_rate, 500.0);
    EXPECT_EQ(f.stats.open_split().split_start_ms, -1);

    // A packet after the end of a recording starts afresh: not compared with
    // the recording's last packet.
    f.push(5000, kT0 + 100000);
    f.stats.end_record();
    splits = f.stats.closed_splits();
    ASSERT_EQ(splits.size(), 2u);
    EXPECT_TRUE(splits[1]->lost_pkg.empty());
    EXPECT_TRUE(f.calls.empty());
    // Earlier snapshots keep their content.
    EXPECT_EQ(splits[0]->notify_end_id, 9);
}

TEST(RecordStats, WireValuesAtTheLimitsDoNotOverflow) {
    Feeder f;
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    f.push(min, kT0);
    f.push(max, kT0 + 20);
    f.push(min, min);
    f.push(max, max);
    f.stats.end_record();
    auto splits = f.stats.closed_splits();
    ASSERT_FALSE(splits.empty());
    for (const auto& s : splits)
        for (const auto& ev : s->lost_pkg) EXPECT_GE(ev.lost_count, 0);
}

// Whatever the packet numbers claim, the packets reported lost over a
// recording never exceed the packet durations that passed on the arrival
// clock, plus a fixed allowance; losses the time does allow are reported in
// full. Each case: previous packet at 100 ms steps, then `packets` packets.
TEST(RecordStats, FillNeverOutrunsElapsedTime) {
    constexpr int64_t kBurst = RecordStats::kFillBurstMs / 20;  // 500 packets of 20 ms
    struct Case {
        const char* name;
        int64_t id_step;       // packet-number step
        int64_t stamp_step;    // stamp step (the smoothed application clock)
        int64_t arrival_step;  // real time between packets
        int packets;
        int64_t granted;       // packets reported lost in total
        int64_t refused;
    } cases[] = {
        // Full speed: no time passes at all; the allowance is all there is.
        {"ids +99, no time passes", 99, 0, 0, 2000, kBurst, 2000 * 98 - kBurst},
        // One packet duration per packet: one fill each after the allowance.
        {"ids +99 at the nominal pace", 99, 20, 20, 2000, 2000 + kBurst, 2000 * 98 - 2000 - kBurst},
        // Stamps pushed ahead by the packet numbers; real time barely moves.
        {"ids +50, stamps run ahead", 50, 1000, 1, 4000, 4000 / 20 + kBurst, 4000 * 49 - 4000 / 20 - kBurst},
        // A box that really loses three of every four packets.
        {"real losses", 4, 80, 80, 3000, 3000 * 3, 0},
        // A jump of 1000 after 30 s of silence: estimated from the time.
        {"long silence", 1000, 30000, 30000, 3, 3 * 1499, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder f;
        int64_t id = 0, t = kT0, arrival = 5000;
        f.stats.push_pkg(f.notify_id++, id, t, arrival);
        for (int i = 0; i < c.packets; ++i) {
            id += c.id_step;
            t += c.stamp_step;
            arrival += c.arrival_step;
            f.stats.push_pkg(f.notify_id, id, t, arrival);
            ++f.notify_id;
        }
        EXPECT_EQ(f.stats.fill_granted(), c.granted);
        EXPECT_EQ(f.stats.fill_refused(), c.refused);
        int64_t told = 0;
        for (const auto& call : f.calls) told += std::get<1>(call);
        EXPECT_EQ(told, c.granted);
        // Notify ids stay gapless: the last packet carries every fill before it.
        EXPECT_EQ(f.notify_id, c.packets + 1 + c.granted);
        f.stats.end_record();
        const ClosedRecord rec = f.stats.closed_record();
        int64_t booked = rec.lost_overflow.lost_count;
        for (const auto& s : rec.splits)
            for (const auto& ev : s->lost_pkg) booked += ev.lost_count;
        EXPECT_EQ(booked, c.granted);
    }
}

// A box that breaks the packet sequence at every packet: the events beyond
// the list bound are counted in one overflow entry, in order.
TEST(RecordStats, LossListIsBounded) {
    constexpr int64_t kExtra = 1000;
    const int64_t gaps = static_cast<int64_t>(RecordStats::kLostEventsMax) + kExtra;
    Feeder f;
    f.push(0, kT0);
    for (int64_t i = 1; i <= gaps; ++i) f.push(2 * i, kT0 + 40 * i);  // one lost packet each time
    f.stats.end_record();

    const ClosedRecord rec = f.stats.closed_record();
    ASSERT_EQ(rec.splits.size(), 1u);
    const auto& listed = rec.splits[0]->lost_pkg;
    ASSERT_EQ(listed.size(), RecordStats::kLostEventsMax);
    EXPECT_EQ(listed.back().time_stamp, kT0 + 40 * static_cast<int64_t>(RecordStats::kLostEventsMax));
    const LostOverflow& over = rec.lost_overflow;
    EXPECT_EQ(over.events, kExtra);
    EXPECT_EQ(over.lost_count, kExtra);
    const int64_t first = static_cast<int64_t>(RecordStats::kLostEventsMax) + 1;
    EXPECT_EQ(over.first_time_stamp, kT0 + 40 * first);
    EXPECT_EQ(over.last_time_stamp, kT0 + 40 * gaps);
    // The fills were all allowed: the notify ids of the events stay exact.
    EXPECT_EQ(over.first_notify_id, 2 * first);
    EXPECT_EQ(f.stats.fill_granted(), gaps);
}

// A box whose stamps leap more than an hour at every other packet closes a
// split each time: the splits beyond the bound are folded into one entry
// with their span and mean rate, and their loss events into the loss
// overflow.
TEST(RecordStats, SplitsAreBounded) {
    constexpr int64_t kExtra = 5;
    const int64_t splits = static_cast<int64_t>(RecordStats::kClosedSplitsMax) + kExtra;
    constexpr int64_t kLeap = 3600001;
    Feeder f;
    int64_t id = 0, t = kT0;
    for (int64_t s = 0; s < splits; ++s) {
        f.push(id, t);          // opens the split (a repeat of the last id: booked, 0 lost)
        f.push(id + 1, t + kLeap);  // more than an hour later: closes it
        ++id;
        t += 2 * kLeap;
    }
    f.stats.end_record();
    EXPECT_EQ(f.stats.open_split().split_start_ms, -1);

    const ClosedRecord rec = f.stats.closed_record();
    ASSERT_EQ(rec.splits.size(), RecordStats::kClosedSplitsMax);
    const SplitOverflow& over = rec.split_overflow;
    EXPECT_EQ(over.splits, kExtra);
    const int64_t first = static_cast<int64_t>(RecordStats::kClosedSplitsMax);
    EXPECT_EQ(over.split_start_ms, kT0 + first * 2 * kLeap);
    EXPECT_EQ(over.split_end_ms, kT0 + (splits - 1) * 2 * kLeap + kLeap);
    EXPECT_EQ(over.notify_start_id, 2 * first);
    EXPECT_EQ(over.notify_end_id, 2 * splits - 1);
    EXPECT_DOUBLE_EQ(over.sample_rate(), 500.0);
    // Every split after the first starts with a booked repeat: those of the
    // folded splits are counted, not listed.
    EXPECT_EQ(rec.lost_overflow.events, kExtra);
    size_t listed = 0;
    for (const auto& s : rec.splits) listed += s->lost_pkg.size();
    EXPECT_EQ(listed, RecordStats::kClosedSplitsMax - 1);
}

// A split whose stamps nearly stand still can hold any number of long runs:
// beyond the bound they are merged, and the split's rate stays the
// run-length-weighted mean.
TEST(RecordStats, RunListIsBoundedAndKeepsTheMean) {
    Feeder f;
    const int runs = static_cast<int>(RecordStats::kRunsPerSplitMax) + 2;
    int64_t id = 0, t = kT0;
    for (int r = 0; r < runs; ++r) {
        const int64_t step = r % 2 == 0 ? 1 : 2;  // 10000 and 5000 samples per second
        for (int i = 0; i <= 30001; ++i, t += step) f.push(id++, t);
        --id;  // the next run starts with a repeated id: a break, nothing lost
    }
    f.stats.end_record();
    const auto splits = f.stats.closed_splits();
    ASSERT_EQ(splits.size(), 1u);
    EXPECT_EQ(splits[0]->sp_list.size(), RecordStats::kRunsPerSplitMax);
    EXPECT_NEAR(splits[0]->sample_rate, 7500.0, 1e-6);
    EXPECT_TRUE(f.calls.empty());
}
