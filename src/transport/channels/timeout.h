// Time-out record of a byte channel. All fields are milliseconds; they follow
// the classic serial time-out model (read interval, read total constant and
// multiplier, write total constant and multiplier).
#pragma once
#include <cstdint>
#include <limits>

struct Timeout {
    static constexpr uint32_t max() { return std::numeric_limits<uint32_t>::max(); }

    // (max, t, 0, t, 0): a read waits up to t ms for the requested count, a
    // write gives up after t ms.
    static Timeout simpleTimeout(uint32_t t) { return Timeout(max(), t, 0, t, 0); }

    // The record every channel starts with: a read returns at once with what
    // has arrived, else at the first byte, else with nothing after 50 ms.
    static Timeout channelDefault() { return Timeout(max(), 50, max(), 30, 0); }

    explicit Timeout(uint32_t inter_byte_timeout_ = 0, uint32_t read_timeout_constant_ = 0,
                     uint32_t read_timeout_multiplier_ = 0, uint32_t write_timeout_constant_ = 0,
                     uint32_t write_timeout_multiplier_ = 0)
        : inter_byte_timeout(inter_byte_timeout_),
          read_timeout_constant(read_timeout_constant_),
          read_timeout_multiplier(read_timeout_multiplier_),
          write_timeout_constant(write_timeout_constant_),
          write_timeout_multiplier(write_timeout_multiplier_) {}

    bool operator==(const Timeout& o) const {
        return inter_byte_timeout == o.inter_byte_timeout &&
               read_timeout_constant == o.read_timeout_constant &&
               read_timeout_multiplier == o.read_timeout_multiplier &&
               write_timeout_constant == o.write_timeout_constant &&
               write_timeout_multiplier == o.write_timeout_multiplier;
    }
    bool operator!=(const Timeout& o) const { return !(*this == o); }

    uint32_t inter_byte_timeout;       // longest gap between two received bytes
    uint32_t read_timeout_constant;    // fixed part of one read's total time
    uint32_t read_timeout_multiplier;  // per-requested-byte part of one read's total time
    uint32_t write_timeout_constant;   // fixed part of one write's total time
    uint32_t write_timeout_multiplier; // per-byte part of one write's total time
};
