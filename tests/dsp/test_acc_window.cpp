#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "acc_window.h"

namespace {

constexpr float kPi = 3.14159265f;

class AccWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        param = accwin_param_init();
        acc_windows_reset(&win);
    }
    // `n` samples of (x, y, z).
    void push(int n, int16_t x, int16_t y, int16_t z) {
        std::vector<int16_t> d;
        for (int k = 0; k < n; ++k) d.insert(d.end(), {x, y, z});
        acc_windows_push(&win, &param, d.data(), 3, n);
    }
    // `n` complete default windows of a constant sample.
    void push_windows(int n, int16_t x, int16_t y, int16_t z) { push(n * 25, x, y, z); }

    AccWinParam param;
    AccWindows win;
};

TEST_F(AccWindowTest, Defaults) {
    EXPECT_EQ(param.sample_rate, 50);
    EXPECT_EQ(param.amp_diff, 250.0f);
    EXPECT_EQ(param.ang_diff, 0.2f);
    EXPECT_EQ(acc_window_length(&param), 25);
}

TEST_F(AccWindowTest, WindowCompletesAtItsLastSampleAndClearsTheSums) {
    push(24, 10, 20, 1000);
    EXPECT_EQ(win.sum_count, 24);
    EXPECT_EQ(win.sum_z, 24000);
    EXPECT_EQ(win.last_acc.z, 0.0f);  // nothing completed yet
    push(1, 10, 20, 1000);
    EXPECT_EQ(win.sum_count, 0);
    EXPECT_EQ(win.sum_x, 0);
    EXPECT_EQ(win.sum_y, 0);
    EXPECT_EQ(win.sum_z, 0);
    EXPECT_EQ(win.last_acc.x, 10.0f);
    EXPECT_EQ(win.last_acc.y, 20.0f);
    EXPECT_EQ(win.last_acc.z, 1000.0f);
    // The first window is compared with the zero record after a reset: moving.
    EXPECT_EQ(win.acc_static_point, 0);
}

TEST_F(AccWindowTest, WindowsRunAcrossCalls) {
    push(10, 0, 0, 1000);
    push(10, 0, 0, 1000);
    EXPECT_EQ(win.last_acc.z, 0.0f);
    push(5 + 25, 0, 0, 1000);  // completes the first and a second window
    EXPECT_EQ(win.last_acc.z, 1000.0f);
    EXPECT_EQ(win.acc_static_point, 1);
    EXPECT_EQ(win.sum_count, 0);
}

TEST_F(AccWindowTest, ShortWindowsForSmallSampleRates) {
    for (int rate : {3, 2, 1, 0, -4}) {
        param.sample_rate = rate;
        acc_windows_reset(&win);
        EXPECT_EQ(acc_window_length(&param), 1) << rate;
        push(1, 0, 0, 100);
        EXPECT_EQ(win.last_acc.z, 100.0f) << rate;
        push(1, 0, 0, 200);
        EXPECT_EQ(win.last_acc.z, 200.0f) << rate;
        EXPECT_EQ(win.acc_static_point, 2) << rate;  // 100 vs zero, 200 vs 100: both still
    }
    param.sample_rate = 5;
    EXPECT_EQ(acc_window_length(&param), 2);
}

TEST_F(AccWindowTest, MeansTruncateTowardZero) {
    // -49 over 25 samples: -1, where a floor would give -2; +49 gives +1.
    std::vector<int16_t> d;
    for (int k = 0; k < 25; ++k) {
        const int16_t v = k == 0 ? -1 : -2;
        d.insert(d.end(), {v, static_cast<int16_t>(-v), 0});
    }
    acc_windows_push(&win, &param, d.data(), 3, 25);
    EXPECT_EQ(win.last_acc.x, -1.0f);
    EXPECT_EQ(win.last_acc.y, 1.0f);
}

TEST_F(AccWindowTest, LargeWindowsDoNotOverflowTheSums) {
    param.sample_rate = 400000;  // 200000 samples of 32767 per window
    push(200000, 32767, -32768, 32767);
    EXPECT_EQ(win.last_acc.x, 32767.0f);
    EXPECT_EQ(win.last_acc.y, -32768.0f);
}

TEST(AccRes, SpecialAngles) {
    struct Case {
        float x, y, z;
        float r, c, f;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},
        {0, 5, 0, 5, kPi / 2, 1.5707964f},
        {0, -5, 0, 5, kPi / 2, -1.5707964f},
        {0, 0, 7, 7, 0, 0},
        {0, 0, -7, 7, kPi, 0},
        {3, 4, 0, 5, kPi / 2, std::acos(0.6f)},
        {-3, 4, 0, 5, kPi / 2, std::acos(-0.6f)},
        {3, -4, 0, 5, kPi / 2, std::acos(0.6f)},  // f does not tell the sign of y
    };
    for (const Case& c : cases) {
        const AccRes r = get_acc_res(c.x, c.y, c.z);
        EXPECT_EQ(r.x, c.x);
        EXPECT_EQ(r.y, c.y);
        EXPECT_EQ(r.z, c.z);
        EXPECT_NEAR(r.r, c.r, 1e-4) << c.x << "," << c.y << "," << c.z;
        EXPECT_NEAR(r.c, c.c, 1e-5) << c.x << "," << c.y << "," << c.z;
        EXPECT_NEAR(r.f, c.f, 1e-5) << c.x << "," << c.y << "," << c.z;
    }
    EXPECT_EQ(get_acc_res(0, 5, 0).f, 1.5707964f);
    EXPECT_EQ(get_acc_res(0, -5, 0).f, -1.5707964f);
}

// A head lying with y = 0 has its direction along x. Rounding can take
// x / (sin(c) * r) just past 1; that must not turn into NaN, which would count
// every such window as moving.
TEST(AccRes, DirectionInTheXZPlaneIsAlwaysANumber) {
    for (int x = -8191; x <= 8191; x += 37) {
        if (x == 0) continue;
        for (int z = -8192; z <= 8191; z += 41) {
            const AccRes r = get_acc_res(static_cast<float>(x), 0.0f, static_cast<float>(z));
            ASSERT_FALSE(std::isnan(r.f)) << x << "," << z;
            // Along +x or -x; acos is coarse next to +-1 in single precision.
            if (x > 0) {
                ASSERT_LT(r.f, 0.2f) << x << "," << z;
            } else {
                ASSERT_GT(r.f, kPi - 0.2f) << x << "," << z;
            }
        }
    }
    // z carries all of r in single precision: sin(c) is 0.
    const AccRes tiny = get_acc_res(1.0f, 0.0f, 10000.0f);
    EXPECT_EQ(tiny.c, 0.0f);
    EXPECT_EQ(tiny.f, 0.0f);
}

TEST_F(AccWindowTest, HeadStillInTheXZPlaneCountsAsStill) {
    push_windows(11, 700, 0, 4000);
    EXPECT_EQ(win.acc_static_point, 10);
}

TEST_F(AccWindowTest, MagnitudeLimitIsStrict) {
    push_windows(3, 0, 0, 1000);
    EXPECT_EQ(win.acc_static_point, 2);
    push_windows(1, 0, 0, 1249);  // 249 more: still
    EXPECT_EQ(win.acc_static_point, 3);
    push_windows(1, 0, 0, 1499);  // exactly 250 more: moving
    EXPECT_EQ(win.acc_static_point, 0);
    push_windows(1, 0, 0, 1499);
    EXPECT_EQ(win.acc_static_point, 1);
    push_windows(1, 0, 0, 1249);  // exactly 250 less: moving
    EXPECT_EQ(win.acc_static_point, 0);
}

TEST_F(AccWindowTest, FirstWindowAfterResetComparesWithZero) {
    push_windows(1, 0, 0, 249);
    EXPECT_EQ(win.acc_static_point, 1);  // magnitude 249 and c = 0: still
    acc_windows_reset(&win);
    push_windows(1, 0, 0, 250);
    EXPECT_EQ(win.acc_static_point, 0);
}

TEST_F(AccWindowTest, DirectionLimitIsStrict) {
    // Same magnitude, direction turned in the x-z plane by a given angle.
    auto tilt = [](float angle) {
        return AccRes(get_acc_res(1000 * std::sin(angle), 0, 1000 * std::cos(angle)));
    };
    const AccRes a = get_acc_res(0, 0, 1000);
    AccRes b = tilt(0.15f);
    acc_windows_check(&win, &param, &a, &b);
    EXPECT_EQ(win.acc_static_point, 1);
    b = tilt(0.25f);
    acc_windows_check(&win, &param, &a, &b);
    EXPECT_EQ(win.acc_static_point, 0);
    // Exactly the limit is not below it; c and f differences combine.
    AccRes c1{}, c2{};
    c2.c = 0.2f;
    acc_windows_check(&win, &param, &c1, &c1);
    ASSERT_EQ(win.acc_static_point, 1);
    acc_windows_check(&win, &param, &c1, &c2);
    EXPECT_EQ(win.acc_static_point, 0);
    c2.c = 0.12f;
    c2.f = 0.15f;  // sqrt(0.0144 + 0.0225) = 0.192
    acc_windows_check(&win, &param, &c1, &c2);
    EXPECT_EQ(win.acc_static_point, 1);
    c2.f = 0.17f;  // 0.208
    acc_windows_check(&win, &param, &c1, &c2);
    EXPECT_EQ(win.acc_static_point, 0);
}

TEST_F(AccWindowTest, OneHundredTwentyStillWindowsAfterTheFirst) {
    push_windows(121, 120, -300, 4000);
    EXPECT_EQ(win.acc_static_point, 120);
    push_windows(1, 3000, -300, 2000);  // the head turns
    EXPECT_EQ(win.acc_static_point, 0);
    push_windows(120, 3000, -300, 2000);
    EXPECT_EQ(win.acc_static_point, 120);
}

TEST_F(AccWindowTest, ExtraChannelsAreSkippedAndTooFewAreRefused) {
    const std::vector<int16_t> four = {1, 2, 1000, 9999, 1, 2, 1000, 9999};
    param.sample_rate = 4;  // windows of 2
    acc_windows_push(&win, &param, four.data(), 4, 2);
    EXPECT_EQ(win.last_acc.z, 1000.0f);
    const AccWindows before = win;
    acc_windows_push(&win, &param, four.data(), 2, 4);
    acc_windows_push(&win, &param, nullptr, 3, 4);
    EXPECT_EQ(win.sum_count, before.sum_count);
    EXPECT_EQ(win.acc_static_point, before.acc_static_point);
}

TEST_F(AccWindowTest, LittleEndianBytesGiveTheSameWindows) {
    const std::vector<int16_t> samples = {-1, 300, -32768, 5, 32767, 200, -7, 0, 1};
    std::vector<uint8_t> bytes;
    for (int16_t v : samples) {
        const auto u = static_cast<uint16_t>(v);
        bytes.push_back(static_cast<uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    param.sample_rate = 6;  // windows of 3
    AccWindows by_bytes{};
    acc_windows_push(&win, &param, samples.data(), 3, 3);
    acc_windows_push_le(&by_bytes, &param, bytes.data() + 0, 3, 3);
    EXPECT_EQ(by_bytes.last_acc.x, win.last_acc.x);
    EXPECT_EQ(by_bytes.last_acc.y, win.last_acc.y);
    EXPECT_EQ(by_bytes.last_acc.z, win.last_acc.z);
    EXPECT_EQ(win.last_acc.x, -1.0f);  // (-1 + 5 - 7) / 3 truncated
}

}  // namespace
