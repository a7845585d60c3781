// The simulator side of the cross-platform latency benchmark: a simulated hub
// on 127.0.0.1 with BOXES type-102 boxes (50 packets per second each) that
// writes, for every capture frame, the box MAC, the packet id and the wall
// clock (CLOCK_REALTIME, ns) at the write of the frame's last byte. The
// clients (bench_hub_latency_client, on Linux and as a Windows program under
// Wine) take the same clock in their data callback; bench/run_hub_latency.sh
// joins both on (box, packet id).
//
//   bench_hub_latency_sim HUB_NAME BOXES SECONDS OUT_FILE [ENDPOINTS_FILE [quiet] [phase=spread|same|start]]
//
// ENDPOINTS_FILE, when given, receives one "MAC IP PORT" line per box before
// "running" is printed: the TCP endpoints the bare reader
// (bench_hub_bare_client) connects to.
//
// phase= places each box's packets in the 20 ms period on the steady clock,
// whenever its start command comes: "spread" (the default) puts box i of N at
// i * 20 / N ms, as independent boxes fall; "same" puts every box at 0 ms, so
// all packets of a period arrive together; "start" leaves each box where its
// start command put it. The library starts its boxes one after another, a
// bare reader all at once, so only a fixed place gives both clients the same
// arrival pattern (and "same" and "spread" the same one in every run).
//
// The frame times come from the box's written-frame hook on the monotonic
// clock and are moved onto the wall clock by one offset taken at the start:
// over a run of seconds the two clocks do not drift apart measurably.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub_sim.h"
#include "sim_presets.h"

namespace {

constexpr int kHeadType = 102;  // 50 packets per second

int64_t ns_of(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Frames {
    std::mutex mu;
    std::vector<std::pair<int64_t, int64_t>> written;  // packet id, wall-clock ns
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s HUB_NAME BOXES SECONDS OUT_FILE [ENDPOINTS_FILE [quiet] [phase=spread|same|start]]\n",
                     argv[0]);
        return 2;
    }
    const int boxes = std::atoi(argv[2]);
    const int seconds = std::atoi(argv[3]);
    bool quiet = false;
    kro_sim::StreamPhase phase = kro_sim::StreamPhase::spread;
    for (int i = 6; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "quiet") {
            quiet = true;
        } else if (a.rfind("phase=", 0) != 0 || !kro_sim::stream_phase_parse(a.substr(6), &phase)) {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

    // steady_clock is CLOCK_MONOTONIC on Linux; both read back to back.
    const int64_t offset = ns_of(CLOCK_REALTIME) - ns_of(CLOCK_MONOTONIC);
    kro_sim::HubSimConfig cfg = kro_sim::hub_sim_config(argv[1], std::vector<int>(static_cast<size_t>(boxes), kHeadType));
    cfg.announce_interval_ms = 1000;  // as a hub does by default: the library listens, the bare reader does not
    // quiet: a bare reader's hub, reached through the endpoints file only, so
    // that a library client running beside it never hears of its boxes.
    cfg.announcing = !quiet;
    for (size_t i = 0; i < cfg.devices.size(); ++i)
        cfg.devices[i].box.stream_phase_ms = kro_sim::stream_phase_ms(phase, static_cast<int>(i), boxes, kHeadType);
    kro_sim::HubSim hub(cfg);
    std::vector<std::unique_ptr<Frames>> frames;
    for (size_t i = 0; i < hub.device_count(); ++i) {
        frames.push_back(std::make_unique<Frames>());
        Frames* f = frames.back().get();
        f->written.reserve(static_cast<size_t>(seconds + 10) * 60);
        hub.device(i).set_packet_written_hook([f, offset](int64_t id, int64_t steady_ns) {
            std::lock_guard<std::mutex> lk(f->mu);
            f->written.emplace_back(id, steady_ns + offset);
        });
    }
    if (argc > 5) {
        std::FILE* ep = std::fopen(argv[5], "w");
        if (ep == nullptr) {
            std::perror(argv[5]);
            return 1;
        }
        for (size_t i = 0; i < hub.device_count(); ++i)
            std::fprintf(ep, "%s %s %u\n", hub.device(i).config().box_mac.c_str(), hub.device(i).entry().ip.c_str(),
                         static_cast<unsigned>(hub.device(i).tcp_port()));
        std::fclose(ep);
    }
    std::printf("running\n");
    std::fflush(stdout);
    timespec limit{seconds, 0};
    (void)sigtimedwait(&stop_set, nullptr, &limit);
    for (size_t i = 0; i < hub.device_count(); ++i) hub.device(i).set_packet_written_hook(nullptr);

    std::FILE* out = std::fopen(argv[4], "w");
    if (out == nullptr) {
        std::perror(argv[4]);
        return 1;
    }
    for (size_t i = 0; i < hub.device_count(); ++i) {
        const std::string mac = hub.device(i).config().box_mac;
        std::lock_guard<std::mutex> lk(frames[i]->mu);
        for (const auto& w : frames[i]->written)
            std::fprintf(out, "%s %lld %lld\n", mac.c_str(), static_cast<long long>(w.first),
                         static_cast<long long>(w.second));
    }
    std::fclose(out);
    std::printf("stopped\n");
    return 0;
}
