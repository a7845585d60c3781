// The wave search on its own, fed filtered values directly, so that every
// expected index can be worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sws_test_support.h"

namespace {

struct SearchResult {
    std::vector<int> fired;                 // index of `current` at each stimulation point
    std::vector<E_SwsDetectorStep> steps;   // state after the call about index k (k >= 1)
};

// Moves the three-sample window over `v`. Each value's position in its packet
// is k % data_count, or `fixed_i` when given.
SearchResult search(SwsDetector* s, const std::vector<int>& v, int data_count, int fixed_i = -1) {
    SearchResult r;
    r.steps.assign(v.size(), e_sws_step_find_max);
    for (size_t k = 2; k < v.size(); ++k) {
        const int i = fixed_i >= 0 ? fixed_i : static_cast<int>(k) % data_count;
        if (find_need_sti(s, v[k - 2], v[k - 1], v[k], i, data_count) == 0) {
            r.fired.push_back(static_cast<int>(k) - 1);
        }
        r.steps[k - 1] = s->sws_step;
    }
    return r;
}

// Peak 200 at index 99, fall by 3 per sample to the trough -400 at 299, rise
// by 3 per sample.
Wave triangle() {
    Wave w;
    w.to(200, 2).to(-400, 3).to(200, 3);
    return w;
}

class WaveSearch : public ::testing::Test {
protected:
    void SetUp() override {
        const AudioStiParam p = audio_sti_param_init();
        const AccWinParam a = accwin_param_init();
        det.reset(sws_detector_creat(&p, &a));
        ASSERT_NE(det, nullptr);
    }
    SwsDetectorPtr det;
};

TEST_F(WaveSearch, ParametersAreConvertedToCountsAndSamples) {
    const AudioStiParam& P = *det->mParam;
    EXPECT_DOUBLE_EQ(P.swc_up_min, 90);
    EXPECT_DOUBLE_EQ(P.swc_up_max, 2225);
    EXPECT_DOUBLE_EQ(P.swc_down_min, -2100);
    EXPECT_DOUBLE_EQ(P.swc_down_max, -90);
    EXPECT_DOUBLE_EQ(P.sws_t1_max, 750);
    EXPECT_DOUBLE_EQ(P.sws_t1_min, 100);
    EXPECT_DOUBLE_EQ(P.sws_t2_max, 450);
    EXPECT_DOUBLE_EQ(P.sws_t2_min, 10);
    EXPECT_DOUBLE_EQ(det->inParam_bak.swc_up_min, 36);
    EXPECT_EQ(det->close_no_sti_wdg.timeout, 3825u);
}

// Peak 200 (t1 = 1 at index 99), trough -400 at index 299 (t1 = 201), so the
// phase delay is 0.5 * 2 * 201 = 201 ms. One-sample packets leave only the
// fixed 65 ms to compensate: target = -400 + (201 - 65) / 201 * (-100 + 400)
// = -197.01. The rise -400 + 3j first reaches it at j = 68 (-196, with the
// sample before, -199, still below the previous target): index 367.
TEST_F(WaveSearch, FiresWhereTheRiseMeetsTheLatencyCompensatedTarget) {
    const Wave w = triangle();
    ASSERT_EQ(w.v[99], 200);
    ASSERT_EQ(w.v[299], -400);
    const SearchResult r = search(det.get(), w.v, 1);
    ASSERT_EQ(r.fired, std::vector<int>{367});
    EXPECT_EQ(r.steps[98], e_sws_step_find_max);
    EXPECT_EQ(r.steps[99], e_sws_step_find_zero);
    EXPECT_EQ(r.steps[165], e_sws_step_find_zero);  // 2
    EXPECT_EQ(r.steps[166], e_sws_step_find_min);   // -1: through zero
    EXPECT_EQ(r.steps[298], e_sws_step_find_min);
    EXPECT_EQ(r.steps[299], e_sws_step_sti);
    EXPECT_EQ(det->t1_count_at_min, 201);
    EXPECT_EQ(r.steps[367], e_sws_step_find_max);
    EXPECT_EQ(det->m_count_sws_max_v, -2147483648.0);
}

// Peak at 99, trough -400 at 249 (t1 = 151: phase delay 151 ms).
Wave short_wave() {
    Wave w;
    w.to(200, 2).to(-400, 4).to(0, 1);
    return w;
}

TEST_F(WaveSearch, SlowRiseAfterAShortFall) {
    // Target -400 + 86/151 * 300 = -229.14; the rise -400 + j reaches it at
    // j = 171: index 420.
    const SearchResult r = search(det.get(), short_wave().v, 1);
    EXPECT_EQ(r.fired, std::vector<int>{420});
}

// At the start of a 50-sample packet the latency is 98 + 65 = 163 ms, more
// than the 151 ms phase delay: the stimulus goes out as soon as it may, which
// is 10 samples after the trough, never earlier.
TEST_F(WaveSearch, NothingFiresEarlierThanTenSamplesAfterTheTrough) {
    const SearchResult r = search(det.get(), short_wave().v, 50, 0);
    EXPECT_EQ(r.fired, std::vector<int>{259});
    for (int k = 249; k < 259; ++k) EXPECT_EQ(r.steps[k], e_sws_step_sti) << k;
}

TEST_F(WaveSearch, FastRiseThroughTheTargetWithinTheBlindTimeDoesNotFire) {
    // Crosses the target 7 samples after the trough; when the blind time ends
    // the previous sample is already above the target.
    Wave w;
    w.to(200, 2).to(-400, 3).to(200, 30).hold(200, 5);
    EXPECT_TRUE(search(det.get(), w.v, 1).fired.empty());
}

struct AbandonCase {
    const char* name;
    Wave wave;
    std::vector<int> fired;
};

// Each case is the triangle with one change; the expected stimulation
// indices follow from the triangle's 367.
TEST_F(WaveSearch, AbandonConditions) {
    std::vector<AbandonCase> cases;
    {
        Wave w = triangle();
        w.v[120] = 2226;  // above 890 uV before the zero crossing
        cases.push_back({"above swc_up_max", w, {}});
    }
    {
        Wave w = triangle();
        w.v[299] = -2101;  // below -840 uV while a peak is held
        cases.push_back({"below swc_down_min", w, {}});
    }
    {
        Wave w;
        w.hold(0, 3).hold(-2101, 1).hold(0, 2);  // no peak held: ignored
        const Wave t = triangle();
        const int shift = static_cast<int>(w.v.size());
        w.v.insert(w.v.end(), t.v.begin(), t.v.end());
        cases.push_back({"below swc_down_min without peak", w, {367 + shift}});
    }
    {
        Wave w = triangle();
        w.v[180] = 28;  // after zero, above round(90 * 0.3) = 27
        cases.push_back({"above zero threshold", w, {}});
    }
    {
        Wave w = triangle();
        w.v[180] = 27;
        cases.push_back({"at zero threshold", w, {367}});
    }
    {
        Wave w;
        w.to(200, 2).to(-400, 4).hold(-400, 460);  // trough at 249, never rises
        cases.push_back({"t2 beyond 450", w, {}});
    }
    {
        Wave w;
        w.to(200, 2).to(-50, 5).hold(-50, 800);  // never deep enough for a trough
        cases.push_back({"t1 beyond 750", w, {}});
    }
    for (AbandonCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_EQ(search(det.get(), c.wave.v, 1).fired, c.fired);
    }
}

TEST_F(WaveSearch, OnlyASampleAboveSwcUpMaxAbandons) {
    Wave w = triangle();
    w.v[120] = 2226;
    SearchResult r = search(det.get(), w.v, 1);
    EXPECT_EQ(r.steps[119], e_sws_step_find_zero);
    EXPECT_EQ(r.steps[120], e_sws_step_find_max);
    EXPECT_EQ(r.steps[300], e_sws_step_find_max);

    SetUp();
    w.v[120] = 2225;  // not above: taken as a new, higher peak instead
    r = search(det.get(), w.v, 1);
    EXPECT_EQ(r.steps[120], e_sws_step_find_zero);
    EXPECT_EQ(r.steps[299], e_sws_step_sti);
}

TEST_F(WaveSearch, WaitForTheRiseEndsAfter450Samples) {
    Wave w;
    w.to(200, 2).to(-400, 4).hold(-400, 460);
    // The trough is the first -400 (249): t2 = 1 there, 450 at 698, 451 at 699.
    const SearchResult r = search(det.get(), w.v, 1);
    EXPECT_EQ(r.steps[249], e_sws_step_sti);
    EXPECT_EQ(r.steps[698], e_sws_step_sti);
    EXPECT_EQ(r.steps[699], e_sws_step_find_max);
}

TEST_F(WaveSearch, SearchForTheTroughEndsAfter750Samples) {
    Wave w;
    w.to(200, 2).to(-50, 5).hold(-50, 800);
    // Peak at 99: t1 = 1 there, 750 at 848, 751 at 849.
    const SearchResult r = search(det.get(), w.v, 1);
    EXPECT_EQ(r.steps[848], e_sws_step_find_min);
    EXPECT_EQ(r.steps[849], e_sws_step_find_max);
}

TEST_F(WaveSearch, TroughNeedsMoreThan100SamplesAfterThePeak) {
    for (int fall : {99, 100}) {
        SCOPED_TRACE(fall);
        SetUp();
        Wave w;
        w.to(200, 2).to(200 - 4 * fall, 4).to(200, 4);  // V with its tip `fall` after the peak
        const SearchResult r = search(det.get(), w.v, 1);
        const int tip = 99 + fall;
        ASSERT_EQ(w.v[tip], 200 - 4 * fall);
        EXPECT_EQ(r.steps[tip], fall == 100 ? e_sws_step_sti : e_sws_step_find_min);
    }
}

TEST_F(WaveSearch, WithinTheHoldTimeOnlyAHigherPeakRestartsTheWave) {
    // Peak 200 at 99, then small peaks of 150 at 70 and 80 samples after it.
    Wave w;
    w.to(200, 2).to(120, 2).to(150, 2).to(110, 2);  // second peak at 99 + 40 + 15 = 154
    const int second = 154;
    ASSERT_EQ(w.v[second], 150);
    search(det.get(), w.v, 1);
    EXPECT_EQ(det->m_count_sws_max_v, 200.0);  // 55 samples: kept

    SetUp();
    Wave late;
    late.to(200, 2).to(60, 2).to(150, 2).to(110, 2);
    // Peak at 99; fall to 60 takes 70 samples, rise to 150 another 45: 115 after.
    search(det.get(), late.v, 1);
    EXPECT_EQ(det->m_count_sws_max_v, 150.0);  // beyond 75 samples: replaced
}

}  // namespace
