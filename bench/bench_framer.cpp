// Throughput of the CRC-16 and of the framer on a stream of 149-byte capture
// frames with some text and garbage between them. BM_Stream drives it the way
// the handle worker does: each chunk (up to 10240 bytes) is pushed into the
// stream, which hands back text and checked frames in order, the text going
// through the answer scan. BM_Framer keeps the older way for comparison: the
// chunk read into a ring's storage and the parser pulling from it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame_builder.h"
#include "msg_parser.h"
#include "q5_framer.h"
#include "ring_bytes.h"
#include "text_cmd.h"
#include "wq_log.h"

namespace {

std::vector<uint8_t> make_stream(size_t bytes) {
    std::mt19937 rng(1);
    std::vector<uint8_t> s;
    s.reserve(bytes + 1024);
    int64_t id = 0;
    while (s.size() < bytes) {
        Q5CaptureSpec desc = q5_capture_spec_for_head(102, id, 1000 + 20 * id);
        desc.eeg.resize(40);
        for (auto& v : desc.eeg) v = static_cast<int16_t>(rng());
        desc.acc = {1, -2, 3};
        const std::vector<uint8_t> f = q5_build_capture_frame(desc);
        s.insert(s.end(), f.begin(), f.end());
        if (id % 8 == 7) {  // filler bytes between frames
            s.insert(s.end(), 13, 0xAB);
        }
        if (id % 256 == 255) {  // now and then noise and a broken marker (each logged once)
            const uint8_t broken[] = {0x00, 0x13, 0x37, '+', 'N', 'o', 't', 0x00};
            s.insert(s.end(), broken, broken + sizeof broken);
        }
        if (id % 64 == 63) {  // and now and then a text answer
            static const char ans[] = "AT OK\r\nbox_info:{\"headType\":102,\"headConnState\":1}\r\n";
            s.insert(s.end(), ans, ans + sizeof ans - 1);
        }
        ++id;
    }
    return s;
}

const std::vector<uint8_t>& stream() {
    static const std::vector<uint8_t> s = make_stream(8 << 20);
    return s;
}

void quiet_log() {
    static const bool once = [] {
        AsyncLogger::get_ins().set_print_func([](const char*, size_t) {});
        return true;
    }();
    (void)once;
}

// The check value as the framer takes it (carry-less multiplication where
// the processor has it), and the table form beside it.
template <uint16_t (*Crc)(const uint8_t*, uint16_t)>
void BM_Crc16(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> buf(n);
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(i * 31 + 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Crc(buf.data(), static_cast<uint16_t>(n)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK_TEMPLATE(BM_Crc16, wq_get_crc16)->Arg(137)->Arg(1022);
BENCHMARK_TEMPLATE(BM_Crc16, wq_get_crc16_sliced)->Arg(137)->Arg(1022);

// mode 0: ring + parser + check value; mode 1: also the worker's text path
// (answer scan per chunk, unconsumed bytes handed to the text accumulator
// once per pass); mode 2: as 1 but the hand-over after every frame.
void BM_Framer(benchmark::State& state) {
    quiet_log();
    const int mode = static_cast<int>(state.range(0));
    const std::vector<uint8_t>& s = stream();
    RingBytes* ring = ring_bytes_creat(10240, std::malloc, nullptr);
    RingBytes* at_ring = ring_bytes_creat(10240, std::malloc, nullptr);
    T_MParserNew attr = q5_parser_attr(q5_ring_read_cb, ring);
    MsgParser* parser = msg_parser_creat(&attr, std::malloc);
    int64_t frames = 0, accepted = 0;
    for (auto _ : state) {
        for (size_t pos = 0; pos < s.size();) {
            const size_t n = std::min<size_t>(10240, s.size() - pos);
            line_bytes_rejust(ring, 0, 0);
            void* addr = nullptr;
            line_bytes_get_addr(ring, &addr);
            std::memcpy(addr, s.data() + pos, n);  // stands for the channel read
            pos += n;
            if (mode != 0) at_answer_feed(at_ring, static_cast<const uint8_t*>(addr), static_cast<int32_t>(n));
            line_bytes_rejust(ring, 0, static_cast<uint32_t>(n));
            bool handed = false;
            const uint8_t* rest = nullptr;
            int32_t rest_len = 0;
            while (const void* f = msg_parser_read_static(parser)) {
                ++frames;
                void* r = nullptr;
                rest_len = line_bytes_get_addr(ring, &r);
                rest = static_cast<const uint8_t*>(r);
                handed = true;
                if (mode == 2) {
                    line_bytes_rejust(at_ring, 0, 0);
                    ring_bytes_put(at_ring, rest, rest_len);
                }
                const uint8_t* fr = static_cast<const uint8_t*>(f);
                const int32_t len = q5_msg_get_len(const_cast<void*>(f));
                Q5FrameView v;
                if (q5_frame_check(fr, len) && q5_frame_view(fr, len, &v)) {
                    accepted += v.cmd == e_wq_msg_acq_pkg;
                    benchmark::DoNotOptimize(v.payload);
                }
            }
            if (mode == 1 && handed) {
                line_bytes_rejust(at_ring, 0, 0);
                ring_bytes_put(at_ring, rest, rest_len);
            }
        }
    }
    if (accepted == 0 || frames != accepted) state.SkipWithError("frames lost or refused");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    msg_parser_del(parser, std::free);
    ring_bytes_del(at_ring, std::free);
    ring_bytes_del(ring, std::free);
}
BENCHMARK(BM_Framer)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// What the worker does with the pieces, minus the dispatch: text scanned for
// answers (kept between reads up to the worker's limit), frames counted.
struct CountingSink final : Q5Stream::Sink {
    int64_t frames = 0;
    std::string answer;
    void on_text(const uint8_t* t, size_t n) override {
        if (answer.size() > 1024) answer.erase(0, answer.size() - 1024);
        answer.append(reinterpret_cast<const char*>(t), n);
        answer.erase(0, at_answer_scan(answer).consumed);
    }
    void on_frame(const Q5FrameView& v) override {
        answer.clear();
        frames += v.cmd == e_wq_msg_acq_pkg;
        benchmark::DoNotOptimize(v.payload);
    }
    void on_broken_frame() override { answer.clear(); }
};

void BM_Stream(benchmark::State& state) {
    quiet_log();
    const std::vector<uint8_t>& s = stream();
    Q5Stream q5;
    CountingSink sink;
    for (auto _ : state) {
        for (size_t pos = 0; pos < s.size();) {
            const size_t n = std::min(Q5Stream::kReadSize, s.size() - pos);
            std::memcpy(q5.read_buffer(), s.data() + pos, n);  // stands for the channel read
            pos += n;
            q5.feed(q5.read_buffer(), n, sink);
        }
    }
    if (sink.frames == 0) state.SkipWithError("no frames");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(sink.frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Stream)->Unit(benchmark::kMillisecond);

}  // namespace
