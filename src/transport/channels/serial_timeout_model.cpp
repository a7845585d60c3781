/*
 * Turns a Timeout record and a byte count into the limits that a read or write loop applies. The
 * read plan tests two special field combinations before the general rule; read and write totals
 * share the same saturating sum.
 */
#include "serial_timeout_model.h"

namespace {
// c + m * size, saturated well inside int64_t.
int64_t total_of(uint32_t constant, uint32_t multiplier, size_t size) {
    const uint64_t cap = uint64_t(1) << 62;
    uint64_t per_byte = multiplier;
    uint64_t part = 0;
    if (per_byte != 0 && size != 0) {
        // Dividing first keeps the product from overflowing. With constant 50, multiplier 2 and
        // size 100 the total is 250.
        part = (size > cap / per_byte) ? cap : per_byte * size;
    }
    uint64_t total = part + constant;
    if (total > cap) {
        total = cap;
    }
    return static_cast<int64_t>(total);
}
}  // namespace

SerialReadPlan serial_read_plan(const Timeout& t, size_t size) {
    SerialReadPlan plan;
    const uint32_t kMax = Timeout::max();
    if (t.inter_byte_timeout == kMax && t.read_timeout_multiplier == 0 &&
        t.read_timeout_constant == 0) {
        plan.immediate = true;
        return plan;
    }
    if (t.inter_byte_timeout == kMax && t.read_timeout_multiplier == kMax &&
        t.read_timeout_constant > 0 && t.read_timeout_constant < kMax) {
        plan.return_on_first_bytes = true;
        plan.total_ms = t.read_timeout_constant;
        return plan;
    }
    // Timeout::simpleTimeout(200) lands here: its multiplier is 0, so total_ms is 200 for any
    // size, and its maximal interval leaves inter_byte_ms unlimited.
    if (t.read_timeout_constant != 0 || t.read_timeout_multiplier != 0) {
        plan.total_ms = total_of(t.read_timeout_constant, t.read_timeout_multiplier, size);
    }
    if (t.inter_byte_timeout != 0 && t.inter_byte_timeout != kMax) {
        plan.inter_byte_ms = t.inter_byte_timeout;
    }
    return plan;
}

int64_t serial_write_limit_ms(const Timeout& t, size_t size) {
    if (t.write_timeout_constant == 0 && t.write_timeout_multiplier == 0) {
        return kSerialNoLimit;
    }
    return total_of(t.write_timeout_constant, t.write_timeout_multiplier, size);
}
