#include "s_watchdog.h"

#include "wq_time.h"

namespace {
// Differences above this are a feed newer than the clock reading.
constexpr uint32_t kFeedAheadLimit = 0x7FFFFFFFu;
}  // namespace

SWatchDog s_watchdog_creat(bool en, uint32_t timeout) {
    SWatchDog dog;
    dog.timeout = timeout;
    s_watchdog_feed(&dog);
    dog.enable = en;
    return dog;
}

void s_watchdog_set_en(SWatchDog* dog, bool en) { dog->enable = en; }
void s_watchdog_set_timeout(SWatchDog* dog, uint32_t timeout) { dog->timeout = timeout; }
void s_watchdog_feed(SWatchDog* dog) { s_watchdog_feed_at(dog, get_cur_time_ms_u32()); }
uint32_t s_watchdog_get_time(const SWatchDog* dog) {
    return s_watchdog_get_time_at(dog, get_cur_time_ms_u32());
}
// A disabled dog needs no clock reading.
bool s_watchdog_check(const SWatchDog* dog) {
    return dog->enable.load() && s_watchdog_check_at(dog, get_cur_time_ms_u32());
}

void s_watchdog_feed_at(SWatchDog* dog, uint32_t now) { dog->feed_tick = now; }

// Unsigned subtraction: correct across the 32-bit wrap.
// A feed from another thread may land between the caller's clock reading
// and this load, so the feed can be a little newer than `now`: that is no
// time at all, not the 49 days the unsigned difference would give.
uint32_t s_watchdog_get_time_at(const SWatchDog* dog, uint32_t now) {
    const uint32_t elapsed = now - dog->feed_tick.load();
    return elapsed > kFeedAheadLimit ? 0 : elapsed;
}

bool s_watchdog_check_at(const SWatchDog* dog, uint32_t now) {
    // enable first: a dog seen enabled is seen with the feed and time-out of
    // the arming that enabled it (or later ones).
    return dog->enable.load() && s_watchdog_get_time_at(dog, now) > dog->timeout.load();
}
