/*
 * Checks the arithmetic that turns a Timeout record and a byte count into a read plan or a write
 * limit, with no port or clock involved.
 */
#include <gtest/gtest.h>

#include "serial_timeout_model.h"
#include "timeout.h"

TEST(TimeoutRecord, NamedRecords) {
    const uint32_t M = 4294967295u;
    EXPECT_EQ(Timeout::max(), M);
    EXPECT_EQ(Timeout::simpleTimeout(30), Timeout(M, 30, 0, 30, 0));
    EXPECT_EQ(Timeout::channelDefault(), Timeout(M, 50, M, 30, 0));
}

struct ReadPlanCase {
    const char* name;
    Timeout t;
    size_t size;
    bool immediate;
    bool first_bytes;
    int64_t total;
    int64_t gap;
};

TEST(TimeoutModel, ReadPlans) {
    const uint32_t M = Timeout::max();
    const int64_t N = kSerialNoLimit;
    // The values in a record are the gap between bytes, then a fixed and a per-byte time for
    // reads, then the same pair for writes. "Per-byte total" gives 10 + 2 * 100 = 210 ms. A gap of
    // 0 or M sets no gap limit. The saturating product is near 2^72, too big for int64_t, so it
    // stops at 2^62.
    const ReadPlanCase cases[] = {
        {"channel default", Timeout::channelDefault(), 1000, false, true, 50, N},
        {"simple 30", Timeout::simpleTimeout(30), 1000, false, false, 30, N},
        {"poll only", Timeout(M, 0, 0, 0, 0), 10, true, false, N, N},
        {"per-byte total", Timeout(0, 10, 2, 0, 0), 100, false, false, 210, N},
        {"inter-byte only", Timeout(20, 0, 0, 0, 0), 100, false, false, N, 20},
        {"wait for all", Timeout(0, 0, 0, 0, 0), 100, false, false, N, N},
        // A huge per-byte multiplier saturates instead of wrapping.
        {"saturating", Timeout(0, 5, M - 1, 0, 0), size_t(1) << 40, false, false,
         int64_t(1) << 62, N},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerialReadPlan p = serial_read_plan(c.t, c.size);
        EXPECT_EQ(p.immediate, c.immediate);
        EXPECT_EQ(p.return_on_first_bytes, c.first_bytes);
        EXPECT_EQ(p.total_ms, c.total);
        EXPECT_EQ(p.inter_byte_ms, c.gap);
    }
}

TEST(TimeoutModel, WriteLimits) {
    EXPECT_EQ(serial_write_limit_ms(Timeout::channelDefault(), 5000), 30);
    EXPECT_EQ(serial_write_limit_ms(Timeout::simpleTimeout(30), 1), 30);
    // The fixed time plus the per-byte time gives 10 + 3 * 4 = 22 ms. With both at 0 there is no
    // limit, rather than no wait.
    EXPECT_EQ(serial_write_limit_ms(Timeout(0, 0, 0, 10, 3), 4), 22);
    EXPECT_EQ(serial_write_limit_ms(Timeout(0, 0, 0, 0, 0), 4), kSerialNoLimit);
}
