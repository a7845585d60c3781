// kro stream under load: N simulated boxes behind one simulated hub (in this
// process), one `kro stream --all` child process publishing them, and one
// liblsl inlet per box in this process. Prints, for 8 and 32 boxes (or
// --boxes), the latency from a packet's write by the simulated box to the
// inlet's pull of its first sample (p50 / p99 / max) and the CPU time of the
// kro process per EEG sample published.
//
//   bench_kro_stream [--boxes 8,32] [--seconds 10]
//
// The hub announces itself on UDP 54366 and LSL uses multicast: run it in a
// network namespace of its own, e.g.
//   sh tests/cli/lsl/in_own_netns.sh build/bench/bench_kro_stream
#include <lsl_cpp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub_sim.h"
#include "kro_stream_support.h"
#include "sim_presets.h"

namespace {

using kro_stream_support::Clock;
using kro_stream_support::HeadScale;
using kro_stream_support::KroProcess;

constexpr int kHeadType = 102;        // 4 channels, 500 Hz, 10 samples per packet
constexpr double kWarmUpS = 3;
constexpr int64_t kMaxPackets = 1 << 16;  // written times kept per box

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// CPU time (user + system) of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct BoxTimes {
    std::unique_ptr<std::atomic<int64_t>[]> written{new std::atomic<int64_t>[static_cast<size_t>(kMaxPackets)]()};
};

struct Result {
    std::vector<double> latency_ms;
    int64_t samples = 0;
    double cpu_s = 0;
    bool ok = false;
};

Result run(int boxes, double seconds) {
    Result r;
    kro_sim::HubSimConfig hc = kro_sim::hub_sim_config("benchhub", std::vector<int>(static_cast<size_t>(boxes), kHeadType), 100);
    hc.ip = "127.0.0.2";
    kro_sim::HubSim hub(hc);
    std::vector<std::unique_ptr<BoxTimes>> times;
    for (int b = 0; b < boxes; ++b) {
        times.push_back(std::make_unique<BoxTimes>());
        BoxTimes* t = times.back().get();
        hub.device(static_cast<size_t>(b)).set_packet_written_hook([t](int64_t pkg, int64_t ns) {
            if (pkg >= 0 && pkg < kMaxPackets) t->written[static_cast<size_t>(pkg)].store(ns);
        });
    }
    KroProcess kro({"stream", "--all", "--hub", "benchhub", "--wait", "3"});
    const HeadScale s(kHeadType);

    std::vector<std::unique_ptr<lsl::stream_inlet>> inlets;
    for (int b = 0; b < boxes; ++b) {
        const kro_sim::BoxConfig cfg = hub.device(static_cast<size_t>(b)).config();
        const auto found = lsl::resolve_stream("source_id", "kro-" + cfg.box_mac + "-" + cfg.head_mac + "-eeg", 1, 30);
        if (found.empty()) {
            std::fprintf(stderr, "bench_kro_stream: box %d not published\n%s%s", b, kro.out().c_str(), kro.err().c_str());
            return r;
        }
        inlets.push_back(std::make_unique<lsl::stream_inlet>(found[0]));
        inlets.back()->open_stream(10);
    }

    std::atomic<bool> measuring{false}, stop{false};
    std::mutex mu;
    std::vector<std::thread> readers;
    for (int b = 0; b < boxes; ++b) {
        readers.emplace_back([&, b] {
            std::vector<float> sample;
            std::vector<double> lat;
            int64_t samples = 0;
            while (!stop.load()) {
                if (inlets[static_cast<size_t>(b)]->pull_sample(sample, 0.2) == 0.0) continue;
                const int64_t now = steady_ns();
                if (!measuring.load() || sample.empty() || std::isnan(sample[0])) continue;
                ++samples;
                const int64_t g = s.index_of(sample[0]);
                if (g % s.per_pkg != 0) continue;  // the first sample of a packet
                const int64_t written = times[static_cast<size_t>(b)]->written[static_cast<size_t>(g / s.per_pkg)].load();
                if (written > 0) lat.push_back(static_cast<double>(now - written) / 1e6);
            }
            std::lock_guard<std::mutex> lk(mu);
            r.latency_ms.insert(r.latency_ms.end(), lat.begin(), lat.end());
            r.samples += samples;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpS));
    const double cpu0 = cpu_seconds(kro.pid());
    measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    r.cpu_s = cpu_seconds(kro.pid()) - cpu0;
    stop = true;
    for (std::thread& t : readers) t.join();
    kro.interrupt();
    r.ok = true;
    return r;
}

double pct(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts{8, 32};
    double seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (a == "--boxes") {
            counts.clear();
            std::stringstream ss(argv[i + 1]);
            std::string n;
            while (std::getline(ss, n, ',')) counts.push_back(std::atoi(n.c_str()));
        }
    }
    std::printf("%6s %10s %10s %10s %10s %12s %14s\n", "boxes", "packets", "p50 ms", "p99 ms", "max ms",
                "samples", "CPU us/sample");
    for (int n : counts) {
        Result r = run(n, seconds);
        if (!r.ok) return 1;
        const double p50 = pct(r.latency_ms, 0.50), p99 = pct(r.latency_ms, 0.99), mx = pct(r.latency_ms, 1.0);
        std::printf("%6d %10zu %10.2f %10.2f %10.2f %12lld %14.2f\n", n, r.latency_ms.size(), p50, p99, mx,
                    static_cast<long long>(r.samples), r.samples > 0 ? r.cpu_s * 1e6 / static_cast<double>(r.samples) : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
