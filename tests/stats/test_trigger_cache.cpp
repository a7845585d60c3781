#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "trigger_cache.h"
#include "trigger_message.h"
#include "wq_log.h"

namespace {

constexpr int64_t kDev0 = 5000000;         // device clock of the anchor packet
constexpr int64_t kStamp0 = 1718000000000;  // its application time stamp
constexpr int64_t kStart = kStamp0 - 5000;  // acquisition start stamp

// Trigger with device index i happened at device time kDev0 - 500 + 10 i.
int64_t trig_time(int64_t index) { return kDev0 - 500 + 10 * index; }

// A message carrying triggers start..end-1 (at most five entries filled),
// their device times moved by `shift` ms.
TriggerMessage message(uint32_t start, uint32_t end, int64_t shift = 0) {
    TriggerMessage m;
    m.start_tri_index = start;
    m.end_tri_index = end;
    for (uint32_t k = 0; k < kTriggerMaxEntries && start + k < end; ++k) {
        m.trig[k].trig_ms = trig_time(start + k) + shift;
        m.trig[k].trig_type = static_cast<uint8_t>(start + k);
        m.trig[k].trig_v = static_cast<uint8_t>(200 + start + k);
    }
    return m;
}

// Device indexes of the delivered triggers, checked for a correct mapping.
std::vector<int64_t> indexes(const std::vector<TriggerEvent>& events) {
    std::vector<int64_t> out;
    for (const auto& e : events) {
        out.push_back(e.trig_type);
        EXPECT_EQ(e.trig_v, static_cast<uint32_t>(200 + e.trig_type));
    }
    return out;
}

// Runs the messages through a cache anchored at (kDev0, kStamp0) and returns
// the indexes delivered by each, payloads going through the byte decoder.
std::vector<std::vector<int64_t>> deliver(const std::vector<TriggerMessage>& msgs) {
    TriggerCache cache;
    cache.reset(kDev0, kStamp0);
    std::vector<std::vector<int64_t>> out;
    for (const auto& m : msgs) {
        const auto bytes = trigger_message_encode(m);
        out.push_back(indexes(cache.on_trigger_msg(bytes.data(), bytes.size(), kStart)));
    }
    return out;
}

using Indexes = std::vector<std::vector<int64_t>>;

}  // namespace

TEST(TriggerMessage, DecodeLayoutAndShortPayloads) {
    std::vector<uint8_t> bytes(kTriggerPayloadSize + 4, 0xEE);
    // start 0x01020304, end 0x01020306, entry 1 at offset 32.
    const uint8_t head[] = {0x04, 0x03, 0x02, 0x01, 0x06, 0x03, 0x02, 0x01};
    std::copy(head, head + 8, bytes.begin() + 8);
    const uint8_t entry[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 7, 9};
    std::copy(entry, entry + 10, bytes.begin() + 32);

    TriggerMessage m;
    ASSERT_TRUE(trigger_message_decode(bytes.data(), bytes.size(), &m));
    EXPECT_EQ(m.start_tri_index, 0x01020304u);
    EXPECT_EQ(m.end_tri_index, 0x01020306u);
    EXPECT_EQ(m.trig[1].trig_ms, 0x1122334455667788);
    EXPECT_EQ(m.trig[1].trig_type, 7);
    EXPECT_EQ(m.trig[1].trig_v, 9);
    EXPECT_EQ(m.trig[4].trig_type, 0xEE);

    const auto round_trip = trigger_message_encode(m);
    TriggerMessage again;
    ASSERT_TRUE(trigger_message_decode(round_trip.data(), round_trip.size(), &again));
    EXPECT_EQ(again.trig[1].trig_ms, m.trig[1].trig_ms);

    for (size_t len : {size_t{0}, size_t{16}, kTriggerPayloadSize - 1})
        EXPECT_FALSE(trigger_message_decode(bytes.data(), len, &m)) << len;
    EXPECT_FALSE(trigger_message_decode(nullptr, kTriggerPayloadSize, &m));
}

TEST(TriggerCache, DedupeAndIndexHandling) {
    struct Case {
        const char* name;
        std::vector<TriggerMessage> msgs;
        Indexes expect;
    } cases[] = {
        {"same message twice", {message(8, 11), message(8, 11)}, {{8, 9, 10}, {}}},
        {"overlapping window", {message(8, 11), message(10, 13)}, {{8, 9, 10}, {11, 12}}},
        {"missed message", {message(8, 11), message(14, 17)}, {{8, 9, 10}, {14, 15, 16}}},
        {"empty message", {message(3, 3), message(3, 5)}, {{}, {3, 4}}},
        // The device restarted its counter: the new triggers are reported.
        {"counter restart",
         {message(20, 23), message(0, 2, 300), message(1, 4, 300)},
         {{20, 21, 22}, {0, 1}, {2, 3}}},
        // An old message seen again after newer ones reports nothing twice,
        // neither itself nor what follows.
        {"old message repeated",
         {message(8, 11), message(10, 13), message(8, 11), message(11, 14)},
         {{8, 9, 10}, {11, 12}, {}, {13}}},
        // Indexes claiming more than five entries: only five are read.
        {"more than five claimed", {message(0, 1000), message(0, 1000)}, {{0, 1, 2, 3, 4}, {}}},
        {"end below start", {message(9, 4), message(4, 6)}, {{}, {4, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deliver(c.msgs), c.expect);
    }
}

TEST(TriggerCache, TimeWindowAndMapping) {
    struct Case {
        int64_t offset;     // trigger device time minus the anchor's device time
        bool delivered;
    } cases[] = {{0, true}, {1000, true}, {-1000, true}, {1001, false}, {-1001, false},
                 {std::numeric_limits<int64_t>::max() / 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        TriggerCache cache;
        cache.reset(kDev0, kStamp0);
        cache.update(kDev0 + 20, kStamp0 + 21);  // the anchor follows the packets
        TriggerMessage m;
        m.start_tri_index = 0;
        m.end_tri_index = 1;
        m.trig[0] = {kDev0 + 20 + c.offset, 3, 250};
        const auto events = cache.on_trigger_msg(m, kStart);
        EXPECT_EQ(cache.last_trig_end_index, 1);  // seen whether delivered or not
        if (!c.delivered) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].time_ms, kStamp0 + 21 + c.offset);
        EXPECT_EQ(events[0].trig_type, 3);
        EXPECT_EQ(events[0].trig_v, 250u);
    }
}

TEST(TriggerCache, OnlyTriggersAfterTheAcquisitionStart) {
    TriggerCache cache;
    cache.reset(kDev0, kStamp0);
    TriggerMessage m = message(0, 3);
    m.trig[0].trig_ms = kDev0 - 2;  // converts to kStamp0 - 2
    m.trig[1].trig_ms = kDev0 - 1;  // converts to kStamp0 - 1
    m.trig[2].trig_ms = kDev0;
    const auto events = cache.on_trigger_msg(m, kStamp0 - 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].time_ms, kStamp0);
    // The skipped ones count as seen.
    EXPECT_TRUE(cache.on_trigger_msg(m, kStamp0 - 10).empty());
}

TEST(TriggerCache, AnchorResets) {
    struct Case {
        const char* name;
        int64_t dev_step, stamp_step;
        bool reset;
    } cases[] = {
        {"regular packet", 20, 20, false},
        {"device clock 300000 ahead", 300000, 20, false},
        {"device clock jumps ahead", 300001, 20, true},
        {"device clock goes back", -1, 20, true},
        {"application clock jumps", 20, 300001, true},
        {"application clock goes back", 20, -400000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TriggerCache cache;
        cache.reset(kDev0, kStamp0);
        EXPECT_TRUE(cache.on_trigger_msg(message(8, 11), kStart).size() == 3);
        cache.update(kDev0 + c.dev_step, kStamp0 + c.stamp_step);
        EXPECT_EQ(cache.last_pkg_ms, kDev0 + c.dev_step);
        EXPECT_EQ(cache.last_pkg_ms_stamp, kStamp0 + c.stamp_step);
        EXPECT_EQ(cache.record_start_ms, c.reset ? kDev0 + c.dev_step : kDev0);
        EXPECT_EQ(cache.record_start_ms_stamp, c.reset ? kStamp0 + c.stamp_step : kStamp0);
        EXPECT_EQ(cache.last_trig_end_index, c.reset ? -1 : 11);
    }
    // After a reset every entry of the next message is new again.
    TriggerCache cache;
    cache.reset(kDev0, kStamp0);
    EXPECT_EQ(cache.on_trigger_msg(message(8, 11), kStart).size(), 3u);
    cache.update(kDev0 - 1, kStamp0);
    EXPECT_EQ(cache.on_trigger_msg(message(8, 11), kStart).size(), 3u);
}

TEST(TriggerCache, RejectedPayloadChangesNothing) {
    TriggerCache cache;
    cache.reset(kDev0, kStamp0);
    const auto bytes = trigger_message_encode(message(8, 11));
    EXPECT_TRUE(cache.on_trigger_msg(bytes.data(), bytes.size() - 1, kStart).empty());
    EXPECT_TRUE(cache.on_trigger_msg(nullptr, 0, kStart).empty());
    EXPECT_EQ(cache.last_trig_end_index, -1);
    EXPECT_EQ(cache.on_trigger_msg(bytes.data(), bytes.size(), kStart).size(), 3u);
}

TEST(TriggerCache, BeforeTheFirstAnchorTriggersAreTooFarAway) {
    // A fresh worker's cache is all zero: device times far from 0 are dropped
    // but counted as seen.
    TriggerCache cache;
    EXPECT_EQ(cache.last_trig_end_index, 0);
    EXPECT_TRUE(cache.on_trigger_msg(message(0, 3), 0).empty());
    EXPECT_EQ(cache.last_trig_end_index, 3);
}

TEST(RecordCache, ForwardsOnlyWhenBound) {
    RecordCache rc;
    EXPECT_EQ(rc.ms_per_pkg, 0);
    rc.new_record(1, 2);  // unbound: nothing to do
    rc.update(3, 4);

    TriggerCache tc;
    rc.bind_trigger(&tc);
    rc.new_record(kDev0, kStamp0);
    EXPECT_EQ(tc.last_trig_end_index, -1);
    EXPECT_EQ(tc.record_start_ms, kDev0);
    rc.update(kDev0 + 20, kStamp0 + 20);
    EXPECT_EQ(tc.last_pkg_ms, kDev0 + 20);
    EXPECT_EQ(tc.record_start_ms, kDev0);
}

namespace {
std::mutex g_mu;
std::vector<std::string> g_lines;
void capture(const char* text, size_t len) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_lines.emplace_back(text, len);
}
}  // namespace

TEST(TriggerCache, LogsEveryConvertedTrigger) {
    AsyncLogger::get_ins().flush();
    AsyncLogger::get_ins().forget_places();  // earlier tests logged from the same place
    AsyncLogger::get_ins().set_print_func(capture);
    TriggerCache cache;
    cache.reset(kDev0, kStamp0);
    TriggerMessage m = message(0, 2);
    m.trig[1].trig_ms = kDev0 + 5000;  // outside the window: not converted, not logged
    cache.on_trigger_msg(m, kStamp0 + 10000);  // nothing delivered, still logged
    AsyncLogger::get_ins().flush();
    AsyncLogger::get_ins().set_print_func(nullptr);

    std::lock_guard<std::mutex> lk(g_mu);
    const std::string tail = ") serial_task: file_ms_stamp1 " + std::to_string(kStamp0 - 500) + "\n\n";
    int matches = 0;
    for (const auto& line : g_lines) {
        if (line.find("file_ms_stamp1") == std::string::npos) continue;
        ++matches;
        ASSERT_GE(line.size(), tail.size());
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
        EXPECT_EQ(line[0], '(');
    }
    EXPECT_EQ(matches, 1);
}
