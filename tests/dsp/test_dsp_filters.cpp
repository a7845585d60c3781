/*
 * Checks two integer-in, integer-out filters sample by sample: a low-pass FIR with its coefficient
 * table, and a recursive filter that removes a constant level. Both keep history between calls, so
 * the order of inputs within a test matters and each test starts from a new or re-initialised
 * filter. Expected values follow from the filter equations, using steps, impulses and constant
 * levels. Rounding, saturation and the state left behind are checked separately from the frequency
 * design.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp_filters.h"

namespace {

// Lets a unique_ptr release the filter through its own delete function, also when an ASSERT leaves
// the test early.
struct FirDel {
    void operator()(FirFilter* f) const { fir_filter_del(f); }
};
using FirPtr = std::unique_ptr<FirFilter, FirDel>;

FirPtr make_fir(const std::vector<double>& taps) {
    return FirPtr(fir_filter_creat(static_cast<int>(taps.size()), taps.data()));
}

// Symmetric taps delay all frequencies equally, here by 10 samples, and a sum of 1 lets a constant
// level through unchanged.
TEST(FirLowPassTable, IsSymmetricWithUnitDcGain) {
    double sum = 0.0;
    for (int i = 0; i < kFirLpTapCount; ++i) {
        EXPECT_EQ(firlpcoeff[i], firlpcoeff[kFirLpTapCount - 1 - i]) << i;
        sum += firlpcoeff[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    // The design formula: sin(2*pi*0.03*(n-10)) / (pi*(n-10)), 0.06 at the centre,
    // normalised by the sum.
    std::vector<double> raw(kFirLpTapCount);
    double raw_sum = 0.0;
    for (int n = 0; n < kFirLpTapCount; ++n) {
        const double k = n - 10;
        // At the centre the formula is 0/0, so its limit 2 * 0.03 = 0.06 is used instead.
        raw[n] = n == 10 ? 0.06 : std::sin(2 * M_PI * 0.03 * k) / (M_PI * k);
        raw_sum += raw[n];
    }
    for (int n = 0; n < kFirLpTapCount; ++n) EXPECT_NEAR(firlpcoeff[n], raw[n] / raw_sum, 1e-15);
}

TEST(FirFilter, StepResponseRisesOverTheTapsThenHoldsExactly) {
    FirPtr fir(fir_filter_creat(kFirLpTapCount, firlpcoeff));
    ASSERT_NE(fir, nullptr);
    int32_t last = 0;
    double partial = 0.0;
    // With a step input, output n is 1000 times the sum of taps 0 to n. The sine argument stays
    // below pi (at most about 1.88), so every tap is positive and the output must rise at each
    // sample.
    for (int n = 0; n < kFirLpTapCount - 1; ++n) {
        const int32_t y = fir_filter_filter(fir.get(), 1000);
        partial += firlpcoeff[n];
        EXPECT_GT(y, last) << n;
        EXPECT_LT(y, 1000) << n;
        EXPECT_EQ(y, std::lround(1000 * partial)) << n;
        last = y;
    }
    EXPECT_EQ(fir_filter_filter(fir.get(), 1000), 1000);  // sample 20: every tap sees the step
    for (int n = 0; n < 500; ++n) ASSERT_EQ(fir_filter_filter(fir.get(), 1000), 1000) << n;
    // The same holds for a negative level and back again.
    for (int n = 0; n < 21; ++n) fir_filter_filter(fir.get(), -1000);
    // The 21 samples before this loop have pushed every +1000 out of the history.
    for (int n = 0; n < 100; ++n) ASSERT_EQ(fir_filter_filter(fir.get(), -1000), -1000) << n;
}

TEST(FirFilter, FirstOutputOfTheStep) {
    FirPtr fir(fir_filter_creat(kFirLpTapCount, firlpcoeff));
    EXPECT_EQ(fir_filter_filter(fir.get(), 1000), 30);  // 29.79 rounded
}

// A single 1 followed by zeros reads the taps out in order, which would expose a reversed history.
TEST(FirFilter, TapIMultipliesTheSampleIStepsOld) {
    FirPtr fir = make_fir({1.0, 10.0, 100.0});
    EXPECT_EQ(fir_filter_filter(fir.get(), 1), 1);
    EXPECT_EQ(fir_filter_filter(fir.get(), 0), 10);
    EXPECT_EQ(fir_filter_filter(fir.get(), 0), 100);
    EXPECT_EQ(fir_filter_filter(fir.get(), 0), 0);  // the oldest sample has dropped out
    EXPECT_EQ(fir_filter_filter(fir.get(), 2), 2);
    // 3 * 1 + 2 * 10 + 0 * 100 = 23.
    EXPECT_EQ(fir_filter_filter(fir.get(), 3), 23);
}

// 0.5 * 3 = 1.5 gives 2 and -1.5 gives -2. A product of 5e10 does not fit 32 bits and must stop at
// the limit instead of wrapping.
TEST(FirFilter, RoundsHalfAwayFromZeroAndSaturates) {
    struct Case {
        double tap;
        int32_t in;
        int32_t out;
    } cases[] = {
        {0.5, 3, 2},   {0.5, -3, -2},   {0.5, 1, 1},  {0.5, -1, -1},
        {0.25, 1, 0},  {0.75, -1, -1},  {1e10, 5, 2147483647},
        {1e10, -5, -2147483647 - 1},
    };
    for (const Case& c : cases) {
        FirPtr fir = make_fir({c.tap});
        EXPECT_EQ(fir_filter_filter(fir.get(), c.in), c.out) << c.tap << " x " << c.in;
    }
}

TEST(FirFilter, KeepsItsOwnCopyOfTheTapsAndRejectsBadArguments) {
    std::vector<double> taps = {2.0};
    FirPtr fir = make_fir(taps);
    taps[0] = 7.0;
    // 3 * 2 = 6; a filter still reading the caller's array would give 21.
    EXPECT_EQ(fir_filter_filter(fir.get(), 3), 6);
    EXPECT_EQ(fir_filter_creat(0, firlpcoeff), nullptr);
    EXPECT_EQ(fir_filter_creat(-1, firlpcoeff), nullptr);
    EXPECT_EQ(fir_filter_creat(3, nullptr), nullptr);
    fir_filter_del(nullptr);
}

// The filter computes x - X_1 + K * Y_1. After the first sample a constant input cancels itself,
// leaving only the decay: about 500 at n = 1386, 82 at n = 5000, and below 0.05 at the end, which
// rounds to 0.
TEST(DcFilter, ConstantInputPassesOnceThenDecays) {
    DC_Filter dc;
    dc_filter_init(&dc, 0.9995f);
    EXPECT_EQ(dc.X_1, 0);
    EXPECT_EQ(dc.Y_1, 0.0f);
    EXPECT_EQ(dc.K, 0.9995f);
    EXPECT_EQ(dc_filter_filter(&dc, 1000), 1000);
    int32_t last = 1000;
    for (int n = 1; n <= 20000; ++n) {
        const int32_t y = dc_filter_filter(&dc, 1000);
        ASSERT_LE(y, last) << n;
        ASSERT_GE(y, 0) << n;
        // The response is 1000 * K^n.
        if (n == 1386 || n == 5000) {
            EXPECT_NEAR(y, 1000 * std::pow(0.9995, n), 1.0) << n;
        }
        last = y;
    }
    EXPECT_EQ(last, 0);
}

TEST(DcFilter, RoundsHalfAwayFromZero) {
    DC_Filter dc;
    dc_filter_init(&dc, 0.5f);
    EXPECT_EQ(dc_filter_filter(&dc, 1), 1);   // 1
    EXPECT_EQ(dc_filter_filter(&dc, 1), 1);   // 0.5
    EXPECT_EQ(dc_filter_filter(&dc, 1), 0);   // 0.25
    // Initialising again must clear the history; with the old state the next output would be -1 -
    // 1 + 0.125, rounded to -2.
    dc_filter_init(&dc, 0.5f);
    EXPECT_EQ(dc_filter_filter(&dc, -1), -1);  // -1
    EXPECT_EQ(dc_filter_filter(&dc, -1), -1);  // -0.5
    EXPECT_EQ(dc_filter_filter(&dc, -1), 0);   // -0.25
}

TEST(DcFilter, ClampsTheOutputButKeepsTheUnclampedState) {
    DC_Filter dc;
    // With K = 1 nothing decays, so from a zero state the unclamped output equals the input.
    dc_filter_init(&dc, 1.0f);
    EXPECT_EQ(dc_filter_filter(&dc, 50000), 32767);
    EXPECT_EQ(dc.Y_1, 50000.0f);
    EXPECT_EQ(dc.X_1, 50000);
    // 30000 + 50000 - 50000: only right if the state was not clamped to 32767.
    EXPECT_EQ(dc_filter_filter(&dc, 30000), 30000);

    dc_filter_init(&dc, 1.0f);
    EXPECT_EQ(dc_filter_filter(&dc, -50000), -32768);
    EXPECT_EQ(dc.Y_1, -50000.0f);
    // -30000 + 50000 - 50000 = -30000; a state clamped to -32768 would give -12768.
    EXPECT_EQ(dc_filter_filter(&dc, -30000), -30000);

    // With K = 0 the output is the plain difference, so -1 - 32767 reaches the lower limit without
    // clamping.
    dc_filter_init(&dc, 0.0f);
    EXPECT_EQ(dc_filter_filter(&dc, 32767), 32767);
    EXPECT_EQ(dc_filter_filter(&dc, -1), -32768);  // -32768 exactly, in range
}

}  // namespace
