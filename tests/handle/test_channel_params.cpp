// The data shape and scale of every head type, as the exported getters and
// the data path read them.
#include <gtest/gtest.h>

#include <cstring>

#include "channel_params.h"

namespace {

// Expected values for one head type. The physical EEG minimum has no field because the test takes
// it as the negated `phy_max`.
struct Row {
    int32_t type;
    double eeg_rate, acc_rate;
    int32_t eeg_len, acc_len, eeg_ch, acc_ch;
    double phy_max;
    int32_t acc_dmax, acc_dmin;
    int64_t ms_per_pkg;
};

// In the rows with a data stream, both packet lengths cover the same time: type 102 has 10 / 500
// Hz = 1 / 50 Hz = 20 ms, the others 50 / 500 = 5 / 50 = 100 ms. Types without a stream expect
// zeros, yet keep an accelerometer digital range, which is narrower for 34.
const Row kRows[] = {
    {101, 500.0, 50.0, 50, 5, 2, 3, 13021.0, 8191, -8192, 100},
    {44, 500.0, 50.0, 50, 5, 2, 3, 10417.0, 8191, -8192, 100},
    {102, 500.0, 50.0, 10, 1, 4, 3, 10417.0, 8191, -8192, 20},
    {103, 500.0, 50.0, 50, 5, 4, 3, 10417.0, 8191, -8192, 100},
    {34, 0.0, 0.0, 0, 0, 0, 0, 0.0, 2047, -2048, 0},
    {0, 0.0, 0.0, 0, 0, 0, 0, 0.0, 8191, -8192, 0},
    {77, 0.0, 0.0, 0, 0, 0, 0, 0.0, 8191, -8192, 0},
    {-1, 0.0, 0.0, 0, 0, 0, 0, 0.0, 8191, -8192, 0},
};

}  // namespace

TEST(ChannelParams, EveryHeadType) {
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.type);
        EXPECT_EQ(chp::eeg_sample_rate(r.type), r.eeg_rate);
        EXPECT_EQ(chp::acc_sample_rate(r.type), r.acc_rate);
        EXPECT_EQ(chp::eeg_pkg_len(r.type), r.eeg_len);
        EXPECT_EQ(chp::acc_pkg_len(r.type), r.acc_len);
        EXPECT_EQ(chp::eeg_channel_count(r.type), r.eeg_ch);
        EXPECT_EQ(chp::acc_channel_count(r.type), r.acc_ch);
        EXPECT_EQ(chp::eeg_phy_max(r.type), r.phy_max);
        // Rows with `phy_max` 0.0 compare against -0.0 here, which is equal to 0.0.
        EXPECT_EQ(chp::eeg_phy_min(r.type), -r.phy_max);
        EXPECT_EQ(chp::acc_digital_max(r.type), r.acc_dmax);
        EXPECT_EQ(chp::acc_digital_min(r.type), r.acc_dmin);
        EXPECT_EQ(chp::ms_per_pkg(r.type), r.ms_per_pkg);
    }
}

TEST(ChannelParams, TypeIndependentValues) {
    EXPECT_EQ(chp::resolution_bits(), 16);
    EXPECT_EQ(chp::eeg_digital_max(), 32767);
    EXPECT_EQ(chp::eeg_digital_min(), -32768);
    EXPECT_EQ(chp::acc_phy_max(), 4000.0);
    EXPECT_EQ(chp::acc_phy_min(), -4000.0);
    // Compares the text; EXPECT_EQ would compare the pointers.
    EXPECT_STREQ(chp::eeg_phy_unit(), "uV");
    EXPECT_STREQ(chp::acc_phy_unit(), "mG");
}
