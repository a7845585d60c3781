// One time line from the box's clock to the application's: a block's stamp is
// the application time of its first sample, a trigger's time is its device
// time carried over through the latest packet. Driven without a channel, on a
// clock the test sets, for both packet shapes and across a head type change;
// packets of another shape than the head type's are dropped with one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_builder.h"
#include "handle_stream_feed.h"
#include "kro_handle.h"
#include "log_capture.h"

namespace {

struct Seen {
    std::vector<KroNotifyData> blocks;  // arrays not kept
    std::vector<int64_t> triggers;
};
Seen g_seen;
int64_t g_now = 0;

int64_t test_clock() { return g_now; }
void on_data(KroHandle*, KroNotifyData* d) {
    KroNotifyData b = *d;
    b.eeg = nullptr;
    b.acc = nullptr;
    g_seen.blocks.push_back(b);
}
void on_trigger(KroHandle*, int64_t ms, int32_t, uint32_t) { g_seen.triggers.push_back(ms); }

constexpr int64_t kDeviceStart = 5'000'000;     // device clock of the first sample of packet 0
constexpr int64_t kAppStart = 1'700'000'000'000;  // application clock of the same instant
constexpr int64_t kSampleMs = 2;                // 500 Hz

struct Box {
    int head_type;
    int64_t dur;  // packet duration in ms
    // Packet k: stamped with the device time at which it is complete and
    // arriving that instant (plus `late` ms) on the application clock.
    std::vector<uint8_t> packet(int64_t k, int64_t device_start) const {
        return q5_build_capture_frame(q5_capture_spec_for_head(head_type, k, device_start + (k + 1) * dur));
    }
};

void feed_packet(HandleStreamFeed& f, const Box& b, int64_t k, int64_t device_start, int64_t app_start,
                 int64_t late = 0) {
    g_now = app_start + (k + 1) * b.dur + late;
    const std::vector<uint8_t> bytes = b.packet(k, device_start);
    f.feed(bytes.data(), bytes.size());
}

void feed_trigger(HandleStreamFeed& f, uint32_t index, int64_t device_ms) {
    const std::vector<uint8_t> bytes = q5_build_trig_frame(index, {Q5TrigEntry{device_ms, 1, 7}});
    f.feed(bytes.data(), bytes.size());
}

// One acquisition; checks every block stamp and a trigger raised at sample 7
// of packet 6.
void acquire_and_check(HandleStreamFeed& f, const Box& b, int64_t device_start, int64_t app_start, uint32_t trig_index) {
    g_seen = {};
    f.set_acquisition(true);
    const int packets = 8;
    for (int64_t k = 0; k < packets; ++k) {
        feed_packet(f, b, k, device_start, app_start);
        if (k == 6) {
            // Sample 7 of packet 6 was taken at this device time; the message
            // comes with the next packet.
            feed_trigger(f, trig_index, device_start + 6 * b.dur + 7 * kSampleMs);
        }
    }
    f.set_acquisition(false);
    f.feed(nullptr, 0);  // the pass that sees the stop closes the recording

    ASSERT_EQ(g_seen.blocks.size(), static_cast<size_t>(packets - 1)) << "head type " << b.head_type;
    for (const KroNotifyData& d : g_seen.blocks) {
        // Packet k's first sample was taken at app_start + k * dur.
        EXPECT_EQ(d.time_stamp, app_start + d.pkg_id * b.dur) << "head type " << b.head_type << " pkg " << d.pkg_id;
    }
    ASSERT_EQ(g_seen.triggers.size(), 1u) << "head type " << b.head_type;
    EXPECT_EQ(g_seen.triggers[0], app_start + 6 * b.dur + 7 * kSampleMs) << "head type " << b.head_type;
}

}  // namespace

// The first block of an acquisition is stamped like every later one, whether
// it is the handle's first acquisition or one after another head type's.
TEST(HandleTimeLine, FirstBlockAndTriggersOnTheSampleClockForBothShapesAndAfterAHeadChange) {
    const Box four_ch{102, 20};  // 10-sample packets
    const Box two_ch{101, 100};  // 50-sample packets
    struct Step {
        const Box* box;
        int64_t device_offset;  // the acquisition starts later on both clocks
    };
    const Step steps[] = {{&four_ch, 0}, {&two_ch, 60'000}, {&four_ch, 120'000}, {&two_ch, 180'000}};
    HandleStreamFeed f(0xA1B2C3D4E5F6ull, 102, &test_clock);
    f.handle().register_data_notify(&on_data);
    f.handle().register_trigger_notify(&on_trigger);
    uint32_t trig_index = 0;
    for (const Step& s : steps) {
        // The box describes the head it is bound to now (another head each time).
        const std::string desc = "AT OK\r\nbox_info:{\"boxMac\":\"A1B2C3D4E5F6\",\"headMac\":\"00660A0B0C0" +
                                 std::to_string(trig_index) + "\",\"headType\":" + std::to_string(s.box->head_type) + ",\"headConnState\":1}\r\n";
        f.feed(reinterpret_cast<const uint8_t*>(desc.data()), desc.size());
        ASSERT_EQ(f.handle().head_type_code(), s.box->head_type);
        acquire_and_check(f, *s.box, kDeviceStart + s.device_offset, kAppStart + s.device_offset, trig_index);
        trig_index += 1;
        EXPECT_EQ(f.handle().acq_start_time(), kAppStart + s.device_offset + s.box->dur);
    }
}

// Packets whose sample count, channel count or rate differ from the head
// type's are dropped with one log line per run; the interval of the stamps
// stays the configured one whatever a packet claims.
TEST(HandleTimeLine, PacketsOfAnotherShapeAreDroppedWithOneLinePerRun) {
    LogCapture log;
    HandleStreamFeed f(0xA1B2C3D4E5F6ull, 102, &test_clock);
    f.handle().register_data_notify(&on_data);
    g_seen = {};
    f.set_acquisition(true);
    const Box b{102, 20};
    auto misshapen = [&](int64_t k, int variant) {
        Q5CaptureSpec s = q5_capture_spec_for_head(102, k, kDeviceStart + (k + 1) * 20);
        if (variant == 0) s = q5_capture_spec_for_head(101, k, s.time_ms);  // 2 x 50 samples
        if (variant == 1) s.eeg_sample_rate = 1;                              // a claimed rate of 1 Hz
        if (variant == 2) s.acc_sample_len = 0, s.acc_channels = 0;           // no accelerometer
        g_now = kAppStart + (k + 1) * 20;
        const std::vector<uint8_t> bytes = q5_build_capture_frame(s);
        f.feed(bytes.data(), bytes.size());
    };
    for (int64_t k = 0; k < 4; ++k) feed_packet(f, b, k, kDeviceStart, kAppStart);
    for (int64_t k = 4; k < 40; ++k) misshapen(k, static_cast<int>(k % 3));  // one run
    for (int64_t k = 40; k < 43; ++k) feed_packet(f, b, k, kDeviceStart, kAppStart);
    for (int64_t k = 43; k < 50; ++k) misshapen(k, 1);  // a second run
    for (int64_t k = 50; k < 52; ++k) feed_packet(f, b, k, kDeviceStart, kAppStart);

    std::vector<int64_t> ids;
    for (const KroNotifyData& d : g_seen.blocks) {
        if (d.eeg_count != 0) ids.push_back(d.pkg_id);  // fill blocks are not registered here
        EXPECT_EQ(d.eeg_count, 10);
    }
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 40, 41, 42, 50, 51}));
    // The stamps follow the configured 20 ms interval across the holes.
    for (const KroNotifyData& d : g_seen.blocks) EXPECT_EQ(d.time_stamp, kAppStart + d.pkg_id * 20) << d.pkg_id;
    EXPECT_EQ(log.count_containing("dropped: head type 102"), 2u);
}

// The box's clock jumps by minutes in the middle of an acquisition (set
// again, or broken): block stamps keep following the arrivals, a trigger
// after the jump is carried through the newest packet onto the right time,
// and a trigger stamped on the old clock, now minutes away from the latest
// packet, is dropped with a log line instead of landing somewhere wrong.
TEST(HandleTimeLine, DeviceClockJumpsOfMinutesKeepTriggersRightOrDropThemWithALine) {
    for (int64_t jump : {180'000, -180'000, 400'000}) {
        SCOPED_TRACE(jump);
        LogCapture log;
        HandleStreamFeed f(0xA1B2C3D4E5F6ull, 102, &test_clock);
        f.handle().register_data_notify(&on_data);
        f.handle().register_trigger_notify(&on_trigger);
        g_seen = {};
        f.set_acquisition(true);
        const Box b{102, 20};
        for (int64_t k = 0; k < 10; ++k) feed_packet(f, b, k, kDeviceStart, kAppStart);
        for (int64_t k = 10; k < 20; ++k) feed_packet(f, b, k, kDeviceStart + jump, kAppStart);
        // Sample 3 of packet 18 on the new clock; then one on the old clock.
        feed_trigger(f, 0, kDeviceStart + jump + 18 * 20 + 3 * kSampleMs);
        feed_trigger(f, 1, kDeviceStart + 19 * 20);
        ASSERT_EQ(g_seen.blocks.size(), 19u);
        for (const KroNotifyData& d : g_seen.blocks) EXPECT_EQ(d.time_stamp, kAppStart + d.pkg_id * 20) << d.pkg_id;
        ASSERT_EQ(g_seen.triggers.size(), 1u);
        EXPECT_EQ(g_seen.triggers[0], kAppStart + 18 * 20 + 3 * kSampleMs);
        EXPECT_EQ(log.count({"trigger 1/7", "from the latest packet: dropped"}), 1u);
    }
}

// The reader stalls (the application's callback, the machine) while the box
// streams on, and the packets it missed then arrive together. A burst after
// a stall below 2 s is placed by the packet numbers on the sample clock; a
// late first packet or a stall over 2 s cannot be (its packets are counted
// by the time that passed), but the stamps never pass the arrivals by more
// than one packet, never go back, and are the sample clock's again from the
// first packet that arrives on time.
TEST(HandleTimeLine, AfterAStallTheStampsComeBackToTheSampleClock) {
    struct Case {
        const char* name;
        int64_t stalled_pkg;  // the first packet held back
        int64_t stall_ms;
        bool exact_throughout;
    };
    const Case cases[] = {
        {"stall of 1 s", 10, 1000, true},
        {"stall of 3 s", 10, 3000, false},
        {"late first packet, 1 s", 1, 1000, false},
        {"late first packet, 3 s", 1, 3000, false},
    };
    const Box b{102, 20};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandleStreamFeed f(0xA1B2C3D4E5F6ull, 102, &test_clock);
        f.handle().register_data_notify(&on_data);
        g_seen = {};
        f.set_acquisition(true);
        const int64_t queued = c.stall_ms / b.dur;  // packets held back with the stalled one
        const int64_t on_time_again = c.stalled_pkg + queued + 1;
        std::vector<int64_t> arrival;  // the arrival minus one packet, per packet number
        for (int64_t k = 0; k < on_time_again + 20; ++k) {
            const bool held = k >= c.stalled_pkg && k < on_time_again;
            // Every held packet arrives when the first on-time one is due.
            const int64_t late = held ? (on_time_again - 1 - k) * b.dur : 0;
            feed_packet(f, b, k, kDeviceStart, kAppStart, late);
            arrival.push_back(g_now - b.dur);
        }
        ASSERT_EQ(g_seen.blocks.size(), static_cast<size_t>(on_time_again + 19));
        int64_t previous = 0;
        for (const KroNotifyData& d : g_seen.blocks) {
            const int64_t sampled = kAppStart + d.pkg_id * b.dur;  // its first sample
            EXPECT_GE(d.time_stamp, previous) << "pkg " << d.pkg_id;
            EXPECT_LE(d.time_stamp, arrival[static_cast<size_t>(d.pkg_id)] + b.dur) << "pkg " << d.pkg_id;
            if (c.exact_throughout || d.pkg_id >= on_time_again) {
                EXPECT_EQ(d.time_stamp, sampled) << "pkg " << d.pkg_id;
            }
            previous = d.time_stamp;
            if (::testing::Test::HasFailure()) break;  // one packet tells the fault
        }
    }
}
