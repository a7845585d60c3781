// Throughput of the slow-wave detector: raw samples per second through both
// filters, the window and the wave search, in the head's 50-sample packets.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "sws_detector.h"

namespace {

// Ten seconds of a 1 Hz slow oscillation with some faster activity on top.
std::vector<uint16_t> make_signal() {
    std::vector<uint16_t> raw(5000);
    for (size_t n = 0; n < raw.size(); ++n) {
        const double t = static_cast<double>(n) / 500.0;
        const double v = 500.0 * std::sin(2 * M_PI * t) + 60.0 * std::sin(2 * M_PI * 11.0 * t) +
                         25.0 * std::sin(2 * M_PI * 37.0 * t);
        raw[n] = static_cast<uint16_t>(32768 + std::lround(v));
    }
    return raw;
}

uint32_t frozen_clock(void*) { return 0; }
void on_stim(void* ctx, bool, int) { ++*static_cast<int64_t*>(ctx); }

void BM_SwsDetectorProcess(benchmark::State& state) {
    const int packet = static_cast<int>(state.range(0));
    const std::vector<uint16_t> raw = make_signal();
    const AudioStiParam p = audio_sti_param_init();
    const AccWinParam a = accwin_param_init();
    SwsDetectorPtr det(sws_detector_creat(&p, &a));
    // The clock never advances: every stimulation point is found and dropped
    // by the spacing, so no log line is written inside the loop.
    sws_detector_set_clock(det.get(), frozen_clock, nullptr);
    int64_t stims = 0;
    sws_detector_setSimulateFun(det.get(), on_stim, &stims);
    const size_t packets = raw.size() / static_cast<size_t>(packet);
    size_t k = 0;
    for (auto _ : state) {
        sws_detector_process(det.get(), raw.data() + k * static_cast<size_t>(packet), packet, 0, 0);
        k = (k + 1) % packets;
    }
    benchmark::DoNotOptimize(stims);
    state.SetItemsProcessed(state.iterations() * packet);
}
BENCHMARK(BM_SwsDetectorProcess)->Arg(50)->Arg(250);

void BM_FirLowPass(benchmark::State& state) {
    FirFilter* fir = fir_filter_creat(kFirLpTapCount, firlpcoeff);
    int32_t x = 0;
    for (auto _ : state) {
        x = fir_filter_filter(fir, (x & 0x3FF) + 1);
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed(state.iterations());
    fir_filter_del(fir);
}
BENCHMARK(BM_FirLowPass);

}  // namespace
