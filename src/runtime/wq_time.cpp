/*
 * Reads the steady clock for intervals and the system clock for wall-clock stamps, and turns Unix
 * seconds into hour-shifted calendar fields.
 */
#include "wq_time.h"

#include <chrono>
#include <thread>

int64_t get_cur_time_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

uint32_t get_cur_time_ms_u32() { return static_cast<uint32_t>(get_cur_time_ms()); }

int64_t get_cur_time_ms_stamp() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void wq_sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct tm wq_get_tm(int64_t stamp_s, int8_t tm_offset) {
    int64_t seconds = stamp_s;
    int year_adjust = 0;
    // Two 28-year cycles: the calendar repeats exactly, and the platform's
    // conversion stays within its comfortable range.
    if (stamp_s > wq_utc_2026()) {
        // With an offset of 8, stamp 1767225601 becomes 1 + 28800 seconds, which converts to
        // 1970-01-01 08:00:01; adding 56 to the year gives 2026.
        seconds -= wq_utc_2026();
        year_adjust = 56;
    }
    seconds += static_cast<int64_t>(tm_offset) * 3600;
    struct tm out {};
    time_t t = static_cast<time_t>(seconds);
#if defined(_WIN32)
    gmtime_s(&out, &t);
#else
    gmtime_r(&t, &out);
#endif
    out.tm_year += year_adjust;
    return out;
}
