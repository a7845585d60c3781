// The client side of the cross-platform latency benchmark, one source for
// Linux and for Windows (run under Wine): every box of a simulated hub
// (bench_hub_latency_sim) found, opened and started through the exported
// functions; the data callback takes the wall clock on entry
// (GetSystemTimePreciseAsFileTime on Windows, CLOCK_REALTIME on Linux; Wine
// reads the second for the first) and keeps (box MAC, packet id, time) for
// the packets of a measuring window, written to OUT_FILE at the end. The
// process's CPU time (all its threads) over the window divided by the packets
// delivered in it is printed as the CPU per packet; under Wine the Wine
// server process's share is not part of it.
//
//   bench_hub_latency_client HUB_NAME BOXES SECONDS OUT_FILE
#if defined(_WIN32)
#include <windows.h>
#else
#include <ctime>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KroSDK.h"

namespace {

int64_t wall_ns() {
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

double process_cpu_ms() {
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

struct Arrival {
    KroMac mac;
    int64_t pkg_id;
    int64_t ns;
};

std::atomic<bool> g_recording{false};
std::atomic<long long> g_packets{0};
std::mutex g_mu;
std::vector<Arrival> g_arrivals;

void on_data(KroHandle* h, KroNotifyData* d) {
    const int64_t now = wall_ns();
    g_packets.fetch_add(1, std::memory_order_relaxed);
    if (!g_recording.load(std::memory_order_relaxed)) return;
    const KroMac mac = kro_sdk_get_box_mac(h);
    std::lock_guard<std::mutex> lk(g_mu);
    g_arrivals.push_back({mac, d->pkg_id, now});
}

bool all_zero(const KroDevice& d) {
    const auto* p = reinterpret_cast<const unsigned char*>(&d);
    for (size_t i = 0; i < sizeof d; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_hub_latency_client HUB_NAME BOXES SECONDS OUT_FILE\n");
        return 2;
    }
    KroName hub{};
    std::strncpy(hub.str, argv[1], sizeof hub.str - 1);
    const size_t want = static_cast<size_t>(std::atoi(argv[2]));
    const int seconds = std::atoi(argv[3]);
    g_arrivals.reserve(want * static_cast<size_t>(seconds + 5) * 60);

    std::vector<KroMac> macs;
    for (int i = 0; i < 120 && macs.size() < want; ++i) {
        macs.clear();
        for (const KroDevice* d = kro_sdk_enum_in_hub(hub); d != nullptr && !all_zero(*d); ++d) macs.push_back(d->mac);
        if (macs.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (macs.size() < want) {
        std::fprintf(stderr, "only %zu of %zu boxes listed\n", macs.size(), want);
        return 1;
    }
    std::vector<KroHandle*> handles;
    for (KroMac m : macs) {
        KroHandle* h = kro_sdk_connect(m, nullptr);
        if (h == nullptr) {
            std::fprintf(stderr, "connect failed\n");
            return 1;
        }
        kro_sdk_register_data_notify(h, &on_data);
        kro_sdk_start_acq(h);
        handles.push_back(h);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // settle
    const long long p0 = g_packets.load();
    const double c0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    g_recording = true;
    std::printf("measuring\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    g_recording = false;
    const double c1 = process_cpu_ms();
    const long long p1 = g_packets.load();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long long n = p1 - p0;
    std::printf("boxes %zu  packets %lld in %.1f s  process CPU %.1f ms  = %.1f us per packet\n", handles.size(), n,
                wall, c1 - c0, n > 0 ? (c1 - c0) * 1000.0 / static_cast<double>(n) : 0.0);
    std::fflush(stdout);
    // Alive a moment longer: the runner samples the whole process tree's CPU
    // when this line appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (KroHandle* h : handles) {
        kro_sdk_stop_acq(h);
        kro_sdk_disconnect(h);
    }
    std::FILE* out = std::fopen(argv[4], "w");
    if (out == nullptr) {
        std::perror(argv[4]);
        return 1;
    }
    std::lock_guard<std::mutex> lk(g_mu);
    for (const Arrival& a : g_arrivals) {
        const KroMacStr s = kro_mac_to_str(a.mac);
        std::fprintf(out, "%.*s %lld %lld\n", static_cast<int>(strnlen(s.str, sizeof s.str)), s.str,
                     static_cast<long long>(a.pkg_id), static_cast<long long>(a.ns));
    }
    std::fclose(out);
    return 0;
}
