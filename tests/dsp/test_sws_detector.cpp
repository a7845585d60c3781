// The detector end to end: raw samples through both filters, the window, the
// wave search, the spacing watchdog and the accelerometer gate.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sws_test_support.h"

namespace {

using SwsDetectorTest = DetectorFixture;

TEST_F(SwsDetectorTest, FirstThreeFilteredSamplesOnlyFillTheWindow) {
    // The same chain outside the detector gives the expected filtered values.
    std::unique_ptr<FirFilter, void (*)(FirFilter*)> fir(fir_filter_creat(kFirLpTapCount, firlpcoeff),
                                                         fir_filter_del);
    DC_Filter dc;
    dc_filter_init(&dc, 0.9995f);
    const std::vector<uint16_t> raw = {33768, 34768, 31768, 40000, 32768};
    std::vector<int> filtered;
    for (uint16_t r : raw) filtered.push_back(dc_filter_filter(&dc, fir_filter_filter(fir.get(), r - 32768)));

    EXPECT_EQ(det->pointIndex, -1);
    sws_detector_process(det.get(), raw.data(), 3, 0, 0);
    EXPECT_EQ(det->pointIndex, 2);
    EXPECT_EQ(det->prev, filtered[0]);
    EXPECT_EQ(det->current, filtered[1]);
    EXPECT_EQ(det->next, filtered[2]);
    sws_detector_process(det.get(), raw.data() + 3, 2, 0, 0);
    EXPECT_EQ(det->pointIndex, 4);
    EXPECT_EQ(det->prev, filtered[2]);
    EXPECT_EQ(det->current, filtered[3]);
    EXPECT_EQ(det->next, filtered[4]);
}

// A 1 Hz slow oscillation of 500 counts (200 uV), one sample per packet.
// Filtered, it lags the input by the FIR's 10 samples and leads by about 3 from
// the DC filter (atan(0.0005 / (2 pi / 500)) = 0.040 rad): trough near
// 375 + 10 - 3 = 382, 250 samples after the peak, so the phase delay is
// about 251 ms. Peak and trough are about +-500 around a common offset, so
// the target lies 500 * 65 / 251 = 129 below the offset: -cos(2 pi j / 500) =
// -0.259 at j = 104.1 samples after the trough. The first sample past it is
// the decided `current` near 382 + 105 = 487; the newest sample is one later.
TEST_F(SwsDetectorTest, SlowOscillationFiresAtTheTargetPhase) {
    feed(sine_raw(1000, 500, 500), 1);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_TRUE(rec.calls[0].en);
    EXPECT_EQ(rec.calls[0].count, 1);
    EXPECT_NEAR(static_cast<double>(rec.calls[0].point_index), 488.0, 2.0);
    EXPECT_EQ(det->m_simulate_count, 1);
}

// The same oscillation in the head's 50-sample packets: peak (~132) and
// trough (~382) lie in different packets. Within a packet the latency to
// compensate grows towards its start (2 ms per remaining sample), which pulls
// the target down: in the packet 400..449 it stays above the signal
// (1 - cos(2 pi (n - 382) / 500) < (88 + 2 i) / 251), at the start of the next
// one it drops to 88/251 of the way and the rise meets it a few samples
// later, well before the 487 of one-sample packets.
TEST_F(SwsDetectorTest, WaveSpanningPacketsFiresInThePacketTheLatencyPicks) {
    feed(sine_raw(1000, 500, 500), 50);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_GE(rec.calls[0].point_index, 451);
    EXPECT_LE(rec.calls[0].point_index, 459);
}

TEST_F(SwsDetectorTest, DecisionsAreSpacedByMoreThan3825Milliseconds) {
    clock.now = 0;
    sws_detector_set_clock(det.get(), fake_clock_now, &clock);  // fed at 0
    // One wave per 500 samples, each stimulation point near 488 + 500 k; the
    // clock is set well before each.
    const uint32_t at[] = {3825, 3826, 7651, 7652, 7752, 11478};
    const std::vector<uint16_t> raw = sine_raw(500 * 6 + 100, 500, 500);
    for (size_t n = 0; n < raw.size(); ++n) {
        if (n % 500 == 250 && n / 500 < 6) clock.now = at[n / 500];
        sws_detector_process(det.get(), &raw[n], 1, 0, 0);
    }
    // 3825 ms after creation: dropped. 3826: decided. 3825 after that:
    // dropped without feeding the watchdog, so 3826 after it: decided; and
    // once more 100 ms later (dropped) and 3826 ms later (decided).
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0].count, 1);
    EXPECT_EQ(rec.calls[1].count, 2);
    EXPECT_EQ(rec.calls[2].count, 3);
    EXPECT_NEAR(static_cast<double>(rec.calls[0].point_index), 988.0, 2.0);
    // Two periods apart each; the slow DC transient may move a point by one.
    EXPECT_NEAR(static_cast<double>(rec.calls[1].point_index - rec.calls[0].point_index), 1000.0, 1.0);
    EXPECT_NEAR(static_cast<double>(rec.calls[2].point_index - rec.calls[1].point_index), 1000.0, 1.0);
}

TEST_F(SwsDetectorTest, MovingHeadOnlyFeedsTheSpacing) {
    sws_detector_reset(det.get());
    make_still(120);  // 119 still windows: one short
    ASSERT_EQ(det->acc_win.acc_static_point, 119);
    const std::vector<uint16_t> raw = sine_raw(1600, 500, 500);
    clock.now = 100000;
    feed({raw.begin(), raw.begin() + 750}, 1);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(det->m_simulate_count, 0);

    make_still(1);  // 120
    clock.now = 100000 + 3825;  // the withheld decision fed the watchdog
    feed({raw.begin() + 750, raw.begin() + 1250}, 1);
    EXPECT_TRUE(rec.calls.empty());
    clock.now = 100000 + 3826;
    feed({raw.begin() + 1250, raw.end()}, 1);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].count, 1);
}

TEST_F(SwsDetectorTest, NonZeroStageWithholdsStimulation) {
    feed(sine_raw(1000, 500, 500), 1, 3);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(det->m_simulate_count, 0);
    EXPECT_EQ(s_watchdog_get_time_at(&det->close_no_sti_wdg, clock.now), 0u);  // fed
}

TEST_F(SwsDetectorTest, ResetRestartsCountAndSearchButKeepsFiltersAndSpacing) {
    const std::vector<uint16_t> raw = sine_raw(1000, 500, 500);
    feed(raw, 1);
    ASSERT_EQ(rec.calls.size(), 1u);
    const DC_Filter dc_before = det->m_dcp;
    const uint32_t fed_at = det->close_no_sti_wdg.feed_tick;
    sws_detector_reset(det.get());
    EXPECT_EQ(det->pointIndex, -1);
    EXPECT_EQ(det->m_simulate_count, 0);
    EXPECT_EQ(det->sws_step, e_sws_step_find_max);
    EXPECT_EQ(det->m_count_sws_max_v, -2147483648.0);
    EXPECT_EQ(det->acc_win.acc_static_point, 0);
    EXPECT_EQ(det->m_dcp.Y_1, dc_before.Y_1);
    EXPECT_EQ(det->close_no_sti_wdg.feed_tick, fed_at);

    make_still(121);
    clock.now += 5000;
    feed(sine_raw(1000, 500, 500, 1000), 1);
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[1].count, 1);  // counted again from 1
}

TEST_F(SwsDetectorTest, WithoutCallbackDecisionsAreStillCountedAndSpaced) {
    sws_detector_setSimulateFun(det.get(), nullptr, nullptr);
    feed(sine_raw(1000, 500, 500), 1);
    EXPECT_EQ(det->m_simulate_count, 1);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(s_watchdog_get_time_at(&det->close_no_sti_wdg, clock.now), 0u);
}

TEST_F(SwsDetectorTest, SmallOscillationNeverFires) {
    feed(sine_raw(5000, 80, 500), 50);  // peaks below 90 counts (36 uV)
    EXPECT_TRUE(rec.calls.empty());
}

// A capture packet's data area, little-endian: 2 EEG channels (channel 1 is
// the detector's), then 3 accelerometer channels.
std::vector<uint8_t> packet_bytes(const std::vector<uint16_t>& ch1, const std::vector<int16_t>& acc) {
    std::vector<uint8_t> out;
    auto put = [&out](uint16_t v) {
        out.push_back(static_cast<uint8_t>(v & 0xFF));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    for (size_t s = 0; s < ch1.size(); ++s) {
        put(static_cast<uint16_t>(0x1234 + s));  // channel 0: ignored
        put(ch1[s]);
    }
    for (int16_t v : acc) put(static_cast<uint16_t>(v));
    return out;
}

TEST_F(SwsDetectorTest, FeedPacketMatchesProcessAndPushAcc) {
    const AudioStiParam p = audio_sti_param_init();
    const AccWinParam a = accwin_param_init();
    SwsDetectorPtr twin(sws_detector_creat(&p, &a));
    StimRecorder twin_rec;
    twin_rec.det = twin.get();
    sws_detector_setSimulateFun(twin.get(), record_stim, &twin_rec);
    clock.now = 0;
    sws_detector_set_clock(twin.get(), fake_clock_now, &clock);
    clock.now = 100000;
    std::vector<int16_t> still;
    for (int k = 0; k < 121 * 25; ++k) still.insert(still.end(), {120, -300, 4000});
    sws_detector_push_acc(twin.get(), still.data(), 3, 121 * 25);

    const std::vector<uint16_t> raw = sine_raw(3000, 500, 500);
    for (int k = 0; k < 60; ++k) {
        const std::vector<uint16_t> ch1(raw.begin() + 50 * k, raw.begin() + 50 * (k + 1));
        std::vector<int16_t> acc;
        for (int s = 0; s < 5; ++s) acc.insert(acc.end(), {120, -300, static_cast<int16_t>(4000 + k % 2)});
        const std::vector<uint8_t> bytes = packet_bytes(ch1, acc);
        // Exactly sized heap copy: any read past the block is caught by ASan.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        ASSERT_TRUE(sws_detector_feed_packet(det.get(), exact.get(), bytes.size(), 2, 1, 50, 3, 5));
        sws_detector_process(twin.get(), ch1.data(), 50, 0, 0);
        sws_detector_push_acc(twin.get(), acc.data(), 3, 5);
        ASSERT_EQ(det->pointIndex, twin->pointIndex);
        ASSERT_EQ(det->next, twin->next);
        ASSERT_EQ(det->acc_win.acc_static_point, twin->acc_win.acc_static_point);
    }
    EXPECT_EQ(det->acc_win.acc_static_point, 120 + 12);
    ASSERT_EQ(rec.calls.size(), 1u);
    ASSERT_EQ(twin_rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].point_index, twin_rec.calls[0].point_index);
}

TEST_F(SwsDetectorTest, FeedPacketRefusesABlockThatDoesNotFit) {
    const std::vector<uint16_t> ch1(50, 40000);
    const std::vector<int16_t> acc(15, 100);
    const std::vector<uint8_t> bytes = packet_bytes(ch1, acc);
    struct Case {
        const char* name;
        size_t len;
        int eeg_ch, channel, eeg_count, acc_ch, acc_count;
    } cases[] = {
        {"one byte short", bytes.size() - 1, 2, 1, 50, 3, 5},
        {"channel out of range", bytes.size(), 2, 2, 50, 3, 5},
        {"negative channel", bytes.size(), 2, -1, 50, 3, 5},
        {"too few acc channels", bytes.size(), 2, 1, 50, 2, 5},
        {"negative count", bytes.size(), 2, 1, -50, 3, 5},
        {"more samples than bytes", bytes.size(), 2, 1, 51, 3, 5},
    };
    const int64_t before = det->pointIndex;
    for (const Case& c : cases) {
        EXPECT_FALSE(sws_detector_feed_packet(det.get(), bytes.data(), c.len, c.eeg_ch, c.channel,
                                              c.eeg_count, c.acc_ch, c.acc_count))
            << c.name;
        EXPECT_EQ(det->pointIndex, before) << c.name;
    }
    EXPECT_FALSE(sws_detector_feed_packet(det.get(), nullptr, 0, 2, 1, 0, 3, 0));
    EXPECT_TRUE(sws_detector_feed_packet(det.get(), bytes.data(), bytes.size(), 2, 1, 50, 3, 5));
    EXPECT_EQ(det->pointIndex, before + 50);
}

TEST(SwsDetectorApi, DefaultsAndBadArguments) {
    const AudioStiParam p = audio_sti_param_init();
    EXPECT_EQ(p.sti_volume, -1);
    EXPECT_DOUBLE_EQ(p.stimulate_interval, 1.075);
    EXPECT_EQ(audio_get_volume_cache(), 0);
    const AccWinParam a = accwin_param_init();
    EXPECT_EQ(sws_detector_creat(nullptr, &a), nullptr);
    EXPECT_EQ(sws_detector_creat(&p, nullptr), nullptr);
    sws_detector_del(nullptr);
    SwsDetectorPtr det(sws_detector_creat(&p, &a));
    sws_detector_process(det.get(), nullptr, 5, 0, 0);  // refused, nothing read
    EXPECT_EQ(det->pointIndex, -1);
    sws_detector_process(det.get(), nullptr, 0, 0, 0);
    sws_detector_push_acc(det.get(), nullptr, 3, 5);
    EXPECT_EQ(det->acc_win.sum_count, 0);
}

}  // namespace
