// What both clients of the cross-platform latency benchmark share (the
// library client, bench_hub_latency_client, and its floor, the bare reader
// bench_hub_bare_client): the clocks they read and the measuring window, so
// that bench/run_hub_latency.sh joins and compares their output the same way.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <ctime>
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <thread>

// Wall clock in ns since 1970: GetSystemTimePreciseAsFileTime on Windows
// (Wine reads the second for the first), CLOCK_REALTIME on Linux.
inline int64_t wall_ns() {
#if defined(_WIN32)
    FILETIME f;
    ::GetSystemTimePreciseAsFileTime(&f);
    ULARGE_INTEGER u;
    u.LowPart = f.dwLowDateTime;
    u.HighPart = f.dwHighDateTime;
    // 100 ns units since 1601-01-01 to ns since 1970-01-01.
    return (static_cast<int64_t>(u.QuadPart) - 116444736000000000LL) * 100;
#else
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
#endif
}

// CPU time of the whole process (all its threads) in ms.
inline double process_cpu_ms() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto ms = [](const FILETIME& f) {
        ULARGE_INTEGER u;
        u.LowPart = f.dwLowDateTime;
        u.HighPart = f.dwHighDateTime;
        return static_cast<double>(u.QuadPart) / 10000.0;
    };
    return ms(kernel) + ms(user);
#else
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
#endif
}

// Settles for 3 s, then keeps `recording` set for `seconds` and prints the
// "measuring" line before and the CPU line after the window; stays alive one
// more second, since the runner samples the whole process tree's CPU when
// the CPU line appears.
inline void measure_window(int seconds, size_t boxes, const std::atomic<long long>& packets,
                           std::atomic<bool>& recording) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long long p0 = packets.load();
    const double c0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    recording = true;
    std::printf("measuring\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    recording = false;
    const double c1 = process_cpu_ms();
    const long long n = packets.load() - p0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("boxes %zu  packets %lld in %.1f s  process CPU %.1f ms  = %.1f us per packet\n", boxes, n, wall,
                c1 - c0, n > 0 ? (c1 - c0) * 1000.0 / static_cast<double>(n) : 0.0);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}
