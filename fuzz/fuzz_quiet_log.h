// Every fuzz target starts by silencing the library's log: lines go to a
// sink that drops them, delivered at once on the calling thread, so nothing
// is left queued between runs.
#pragma once
#include <cstddef>

#include "KroSDK.h"
#include "wq_log.h"

inline void fuzz_quiet_log() {
    static const bool done = [] {
        kro_sdk_set_print_func([](const char*, size_t) {});
        AsyncLogger::get_ins().stop();
        return true;
    }();
    (void)done;
}
