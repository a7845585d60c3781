// Software watchdog on the 32-bit monotonic millisecond clock. Armed and fed
// by one thread (the application's calls) and fed and checked by another (a
// worker) without a lock: every field is an atomic. The fields are
// independent; a check that meets a half-finished re-arm sees either the old
// or the new value of each, never a torn one. Arm in the order timeout,
// feed, enable, so that a check which sees the dog enabled also sees its
// new time-out and feed.
#pragma once
#include <atomic>
#include <cstdint>

struct SWatchDog {
    std::atomic<bool> enable{false};
    std::atomic<uint32_t> feed_tick{0};
    std::atomic<uint32_t> timeout{0};

    SWatchDog() = default;
    // Copies are snapshots, field by field.
    SWatchDog(const SWatchDog& o) : enable(o.enable.load()), feed_tick(o.feed_tick.load()), timeout(o.timeout.load()) {}
    SWatchDog& operator=(const SWatchDog& o) {
        timeout.store(o.timeout.load());
        feed_tick.store(o.feed_tick.load());
        enable.store(o.enable.load());
        return *this;
    }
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
