// Head-type table.
#include <gtest/gtest.h>

#include "recorder_config.h"

namespace {

TEST(RecorderConfig, EveryRowAndUnknownTypes) {
    struct Case {
        int type;
        T_RecorderConfig expect;
        int32_t acc_len;
    };
    // The types 101, 44, 102 and 103 have a row in the table. Any other number, negative and very
    // large ones included, must give an all-zero configuration, whose enable flag is false.
    const Case cases[] = {
        {101, {true, true, true, true, 500, 50, 2, 2500000, 22}, 5},
        {44, {true, true, true, true, 500, 50, 2, 2000000, 20}, 5},
        {102, {true, true, true, false, 500, 10, 4, 2000000, 32}, 1},
        {103, {true, true, true, false, 500, 50, 4, 2000000, 12}, 5},
        {34, {}, 0},
        {0, {}, 0},
        {-1, {}, 0},
        {100, {}, 0},
        {0x7FFFFFFF, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const T_RecorderConfig got = wq_recorder_config_get(c.type);
        EXPECT_EQ(got.enable, c.expect.enable);
        EXPECT_EQ(got.notify_app, c.expect.notify_app);
        EXPECT_EQ(got.include_acc, c.expect.include_acc);
        EXPECT_EQ(got.include_algo, c.expect.include_algo);
        EXPECT_EQ(got.sample_rate, c.expect.sample_rate);
        EXPECT_EQ(got.sample_count, c.expect.sample_count);
        EXPECT_EQ(got.channel_count, c.expect.channel_count);
        EXPECT_EQ(got.ref_uv, c.expect.ref_uv);
        EXPECT_EQ(got.trans_delay_ms, c.expect.trans_delay_ms);
        // In these rows the acceleration count is a tenth of the sample count, 50 giving 5 and 10
        // giving 1, and the empty configuration gives 0.
        EXPECT_EQ(wq_recorder_acc_sample_count(got), c.acc_len);
        // Looking the type up through the enum must lead to the same row as the plain number, also
        // for values that name no known type.
        const T_RecorderConfig by_enum = wq_recorder_config_get(static_cast<E_RecorderType>(c.type));
        EXPECT_EQ(by_enum.channel_count, got.channel_count);
    }
}

}  // namespace
