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
#include "latency_client_window.h"

namespace {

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
    measure_window(seconds, handles.size(), g_packets, g_recording);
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
