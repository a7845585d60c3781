// The idle part of bench_latency: what connected handles without an
// acquisition cost (wake-ups, CPU) and the resident memory of connected and
// acquiring handles.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace latency_bench {

// The library's print function for the bench: counts the lines.
void count_log_line(const char* text, size_t len);
// Also copies every line to standard error.
void echo_log_lines(bool on);
int64_t log_lines();

// Measures one idle handle, then `handles` idle handles, for `seconds`
// each, and the memory per handle; prints to `out`. Boxes get identities
// from `next_box_index` on (advanced). Returns the number of failed steps.
int run_idle_report(FILE* out, int seconds, int handles, int& next_box_index);

}  // namespace latency_bench
