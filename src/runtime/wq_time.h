// Millisecond clocks and calendar conversion.
#pragma once
#include <cstdint>
#include <ctime>

int64_t get_cur_time_ms();        // monotonic, arbitrary origin
uint32_t get_cur_time_ms_u32();   // monotonic, low 32 bits (wraps after ~49.7 days)
int64_t get_cur_time_ms_stamp();  // wall clock, ms since 1970-01-01 UTC
void wq_sleep_ms(uint32_t ms);

// 2026-01-01 00:00:00 UTC in Unix seconds.
constexpr int64_t wq_utc_2026() { return 1767225600; }

// stamp_s (Unix seconds) shifted by tm_offset hours, as UTC calendar fields.
struct tm wq_get_tm(int64_t stamp_s, int8_t tm_offset);
