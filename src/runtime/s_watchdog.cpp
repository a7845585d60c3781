#include "s_watchdog.h"

#include "wq_time.h"

SWatchDog s_watchdog_creat(bool en, uint32_t timeout) {
    SWatchDog dog{};
    dog.enable = en;
    dog.timeout = timeout;
    s_watchdog_feed(&dog);
    return dog;
}

void s_watchdog_set_en(SWatchDog* dog, bool en) { dog->enable = en; }
void s_watchdog_set_timeout(SWatchDog* dog, uint32_t timeout) { dog->timeout = timeout; }
void s_watchdog_feed(SWatchDog* dog) { s_watchdog_feed_at(dog, get_cur_time_ms_u32()); }
uint32_t s_watchdog_get_time(const SWatchDog* dog) {
    return s_watchdog_get_time_at(dog, get_cur_time_ms_u32());
}
bool s_watchdog_check(const SWatchDog* dog) { return s_watchdog_check_at(dog, get_cur_time_ms_u32()); }

void s_watchdog_feed_at(SWatchDog* dog, uint32_t now) { dog->feed_tick = now; }

// Unsigned subtraction: correct across the 32-bit wrap.
uint32_t s_watchdog_get_time_at(const SWatchDog* dog, uint32_t now) { return now - dog->feed_tick; }

bool s_watchdog_check_at(const SWatchDog* dog, uint32_t now) {
    return dog->enable && s_watchdog_get_time_at(dog, now) > dog->timeout;
}
