// Saturating 64-bit arithmetic for differences of values that come from the
// wire or from the application's clock, which may hold anything.
#pragma once
#include <cstdint>
#include <limits>

inline int64_t sat_sub(int64_t a, int64_t b) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    if (b > 0 && a < kMin + b) return kMin;
    if (b < 0 && a > kMax + b) return kMax;
    return a - b;
}

inline int64_t sat_add(int64_t a, int64_t b) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    if (b > 0 && a > kMax - b) return kMax;
    if (b < 0 && a < kMin - b) return kMin;
    return a + b;
}
