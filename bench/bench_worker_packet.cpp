// The worker's own work on one capture packet, from the bytes a read brought
// to the return of the data callback (answer scan, frame cutting, check
// value, stamps, statistics, sample conversion, delivery), with warm caches
// and with caches that another program has just filled, as after a wake-up on
// a CPU where something else ran for the 20 ms between two packets. Beside
// it the bare reader's work on the same bytes (find the frame marker, read
// the packet number), warm and cold: the difference is the library's own
// share of a packet's user-space CPU, which bench_latency cannot tell from
// the kernel's wake-up and read.
//
//   bench_worker_packet                   every case
//   bench_worker_packet --benchmark_filter=Cold
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "frame_builder.h"
#include "handle_stream_feed.h"
#include "kro_handle.h"
#include "q5_protocol.h"
#include "wq_log.h"

namespace {

constexpr int kHeadType = 102;  // 4 x 10 EEG samples, 3 x 10 accelerometer samples, 20 ms
constexpr int64_t kPacketMs = 20;
constexpr size_t kEvictBytes = size_t{256} << 20;  // larger than any last-level cache here

int64_t g_now = 0;
int64_t test_clock() { return g_now; }
int64_t g_delivered = 0;
void on_data(KroHandle*, KroNotifyData* d) { g_delivered += d->eeg_count; }

void quiet_log() {
    static const bool once = [] {
        AsyncLogger::get_ins().set_print_func([](const char*, size_t) {});
        return true;
    }();
    (void)once;
}

// Writes a buffer larger than the caches, so that the next packet finds
// none of its code or data there.
void evict_caches() {
    static std::vector<uint8_t> junk(kEvictBytes);
    static uint8_t round = 0;
    ++round;
    for (size_t i = 0; i < junk.size(); i += 64) junk[i] = round;
    benchmark::ClobberMemory();
}

std::vector<uint8_t> packet(int64_t k) {
    return q5_build_capture_frame(q5_capture_spec_for_head(kHeadType, k, 5'000'000 + (k + 1) * kPacketMs));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// state.range(0): 1 = caches evicted before every packet.
void BM_WorkerPacket(benchmark::State& state) {
    quiet_log();
    const bool cold = state.range(0) != 0;
    HandleStreamFeed f(0xA1B2C3D4E5F6ull, kHeadType, &test_clock);
    f.handle().register_data_notify(&on_data);
    f.set_acquisition(true);
    int64_t k = 0;
    g_now = 1'700'000'000'000;
    for (; k < 4; ++k) {  // the dropped first packet and the recording's start, not timed
        g_now += kPacketMs;
        const std::vector<uint8_t> b = packet(k);
        f.feed(b.data(), b.size());
    }
    for (auto _ : state) {
        const std::vector<uint8_t> b = packet(k++);
        g_now += kPacketMs;
        if (cold) evict_caches();
        const auto t0 = std::chrono::steady_clock::now();
        f.feed(b.data(), b.size());
        state.SetIterationTime(seconds_since(t0));
    }
    benchmark::DoNotOptimize(g_delivered);
}
BENCHMARK(BM_WorkerPacket)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

// The bare reader's per-read work: the marker, the command code, the id.
void BM_BarePacket(benchmark::State& state) {
    const bool cold = state.range(0) != 0;
    const size_t id_at = kQ5FixedLen + offsetof(T_WqMsgDataCapturePkg, pkg_id);
    const size_t cmd_at = kQ5PrefixLen + offsetof(T_WqMsgHeader, CMD);
    std::vector<uint8_t> buf(20480);
    int64_t k = 0, sum = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> b = packet(k++);
        if (cold) evict_caches();
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(buf.data(), b.data(), b.size());  // what the read copies
        const void* hit = memmem(buf.data(), b.size(), "+Notify:", 8);
        if (hit != nullptr) {
            const uint8_t* at = static_cast<const uint8_t*>(hit);
            if (q5_rd_u16(at + cmd_at) == e_wq_msg_acq_pkg) sum += q5_rd_i64(at + id_at);
        }
        benchmark::DoNotOptimize(sum);
        state.SetIterationTime(seconds_since(t0));
    }
}
BENCHMARK(BM_BarePacket)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

}  // namespace
