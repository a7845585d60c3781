// How a serial port interprets a Timeout record, reduced to the few decisions
// a read or write loop needs. Kept free of I/O so that it can be checked on
// its own.
#pragma once
#include <cstddef>
#include <cstdint>

#include "timeout.h"

// Sentinel for "no limit".
constexpr int64_t kSerialNoLimit = -1;

struct SerialReadPlan {
    // Return at once with whatever is already buffered, never wait.
    bool immediate = false;
    // Once at least one byte has been received, return with it.
    bool return_on_first_bytes = false;
    // Total time allowed for the whole read, or kSerialNoLimit.
    int64_t total_ms = kSerialNoLimit;
    // Longest gap allowed after the first byte, or kSerialNoLimit.
    int64_t inter_byte_ms = kSerialNoLimit;
};

// The plan for one read of `size` bytes:
// - (max, 0, 0, ...): return at once with what has arrived;
// - (max, c, max, ...) with 0 < c < max: return at once with what has arrived,
//   else at the first byte, else with nothing after c ms;
// - otherwise: return when `size` bytes have arrived, when the total
//   c + m * size ms have passed (no total limit when both are 0), or when a
//   gap between bytes exceeds the interval (0 or max: no interval limit).
SerialReadPlan serial_read_plan(const Timeout& t, size_t size);

// Total time allowed to write `size` bytes, or kSerialNoLimit when both
// write fields are 0.
int64_t serial_write_limit_ms(const Timeout& t, size_t size);
