// CPU per packet of the Windows DLL under Wine: every box of a simulated hub
// (started outside, e.g. kro-sim --hub bench8 --box 102 x 8) found, opened
// and started through the exported functions; the process's CPU time (all
// its threads: handle workers, hub listener, logger, this program's counting
// callback) over a measuring window, divided by the packets delivered in it.
// Under Wine, the Wine server process's share is not part of this figure.
// bench/windows/run_bench_win.sh starts the simulator and this client.
//
//   bench_hub_win.exe HUB_NAME BOXES SECONDS
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "KroSDK.h"

namespace {

std::atomic<long long> g_packets{0};

void on_data(KroHandle*, KroNotifyData*) { g_packets.fetch_add(1, std::memory_order_relaxed); }

double process_cpu_ms() {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto ms = [](const FILETIME& f) {
        ULARGE_INTEGER u;
        u.LowPart = f.dwLowDateTime;
        u.HighPart = f.dwHighDateTime;
        return static_cast<double>(u.QuadPart) / 10000.0;
    };
    return ms(kernel) + ms(user);
}

bool all_zero(const KroDevice& d) {
    const auto* p = reinterpret_cast<const unsigned char*>(&d);
    for (size_t i = 0; i < sizeof d; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_hub_win HUB_NAME BOXES SECONDS\n");
        return 2;
    }
    KroName hub{};
    std::strncpy(hub.str, argv[1], sizeof hub.str - 1);
    const size_t want = static_cast<size_t>(std::atoi(argv[2]));
    const int seconds = std::atoi(argv[3]);

    std::vector<KroMac> macs;
    for (int i = 0; i < 60 && macs.size() < want; ++i) {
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
    std::this_thread::sleep_for(std::chrono::seconds(2));  // settle
    const long long p0 = g_packets.load();
    const double c0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    std::printf("measuring\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double c1 = process_cpu_ms();
    const long long p1 = g_packets.load();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long long n = p1 - p0;
    std::printf("boxes %zu  packets %lld in %.1f s  process CPU %.1f ms  = %.1f us per packet\n", handles.size(), n,
                wall, c1 - c0, n > 0 ? (c1 - c0) * 1000.0 / static_cast<double>(n) : 0.0);
    std::fflush(stdout);
    for (KroHandle* h : handles) {
        kro_sdk_stop_acq(h);
        kro_sdk_disconnect(h);
    }
    return 0;
}
