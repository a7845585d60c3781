// Software watchdog on the 32-bit monotonic millisecond clock. Fed on one
// thread and checked on another without a lock: each field is one aligned
// load or store.
#pragma once
#include <cstdint>

struct SWatchDog {
    volatile bool enable;
    volatile uint32_t feed_tick;
    volatile uint32_t timeout;
};

SWatchDog s_watchdog_creat(bool en, uint32_t timeout);
void s_watchdog_set_en(SWatchDog* dog, bool en);
void s_watchdog_set_timeout(SWatchDog* dog, uint32_t timeout);
void s_watchdog_feed(SWatchDog* dog);
uint32_t s_watchdog_get_time(const SWatchDog* dog);
bool s_watchdog_check(const SWatchDog* dog);

// Same operations with an explicit clock value, for callers (and tests) that
// already hold the time.
void s_watchdog_feed_at(SWatchDog* dog, uint32_t now);
uint32_t s_watchdog_get_time_at(const SWatchDog* dog, uint32_t now);
bool s_watchdog_check_at(const SWatchDog* dog, uint32_t now);
