// A box's byte stream as the handle's worker sees it: the answer scan, frame
// cutting, check value and dispatch, and behind them the head state, the
// trigger timing, the data path with its statistics and gap filling. The
// bytes go through the handle's real chunk handling (HandleStreamFeed), one
// worker pass per chunk, with every callback registered.
//
// Input layout (seeds: fuzz/corpus/worker_chunk, made by seed_worker_chunk):
//   byte 0   setup: bits 0-2 head type (102 101 103 44 34 0 102 101),
//            bit 3 no data callback, bit 4 the loss callback is kro_sdk_lost_fill_0,
//            bit 5 acquisition wanted from the start,
//            bits 6-7 application clock step per reading (0, 1, 10, 20 ms)
//   then operations:
//     0x00-0x7F h, l   a chunk of ((h << 8) | l) + 1 bytes follows (cut at
//                      the end of the input), fed as one read
//     0x80 / 0x81      acquisition wanted / not wanted
//     0x82-0xFE        the application clock advances (op - 0x81) * 4 ms
//     0xFF h, l        the application clock advances ((h << 8) | l) * 10 ms
#include <cstddef>
#include <cstdint>

#include "KroSDK.h"
#include "handle_stream_feed.h"
#include "kro_handle.h"
#include "fuzz_quiet_log.h"

namespace {

int64_t g_now_ms = 0;
int64_t g_step_ms = 0;
volatile uint64_t g_sink = 0;  // keeps the reads of delivered blocks

int64_t app_clock() {
    const int64_t t = g_now_ms;
    g_now_ms += g_step_ms;
    return t;
}

// Reads every value of the block: a block pointing outside its arrays shows
// up under AddressSanitizer.
void on_data(KroHandle*, KroNotifyData* d) {
    // Unsigned: the values come from the wire and may be anything.
    uint64_t sum = static_cast<uint64_t>(d->notify_id) + static_cast<uint64_t>(d->time_stamp) +
                   static_cast<uint64_t>(d->pkg_id);
    const int64_t eeg_n = static_cast<int64_t>(d->eeg_count) * d->eeg_ch_count;
    const int64_t acc_n = static_cast<int64_t>(d->acc_count) * d->acc_ch_count;
    for (int64_t i = 0; i < eeg_n; ++i) sum += static_cast<uint64_t>(d->eeg[i]);
    for (int64_t i = 0; i < acc_n; ++i) sum += static_cast<uint64_t>(d->acc[i]);
    g_sink = g_sink + sum;
}

void on_trigger(KroHandle*, int64_t time_ms, int32_t type, uint32_t value) {
    g_sink = g_sink + static_cast<uint64_t>(time_ms) + static_cast<uint64_t>(type) + value;
}

void on_event(KroHandle*) { g_sink = g_sink + 1; }

bool ignore_gap(KroHandle*, int64_t, int64_t, int64_t) { return false; }

constexpr int32_t kHeadTypes[8] = {102, 101, 103, 44, 34, 0, 102, 101};
constexpr int64_t kClockSteps[4] = {0, 1, 10, 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size == 0) return 0;

    const uint8_t setup = data[0];
    g_now_ms = 1000000;
    g_step_ms = kClockSteps[setup >> 6];

    HandleStreamFeed feed(0xA1B2C3D4E5F6ull, kHeadTypes[setup & 7], &app_clock);
    KroHandleCpp& h = feed.handle();
    if ((setup & 0x08) == 0) h.register_data_notify(&on_data);
    h.register_trigger_notify(&on_trigger);
    h.register_conn_notify(&on_event, &on_event);
    h.register_record_notify(&on_event, &on_event);
    h.register_pkg_lost_notify((setup & 0x10) != 0 ? &kro_sdk_lost_fill_0 : &ignore_gap);
    feed.set_acquisition((setup & 0x20) != 0);

    size_t pos = 1;
    while (pos < size) {
        const uint8_t op = data[pos++];
        if (op < 0x80) {
            if (pos >= size) break;
            size_t len = ((static_cast<size_t>(op) << 8) | data[pos++]) + 1;
            if (len > size - pos) len = size - pos;
            feed.feed(data + pos, len);
            pos += len;
        } else if (op == 0x80 || op == 0x81) {
            feed.set_acquisition(op == 0x80);
        } else if (op < 0xFF) {
            g_now_ms += static_cast<int64_t>(op - 0x81) * 4;
        } else {
            if (size - pos < 2) break;
            g_now_ms += static_cast<int64_t>((data[pos] << 8) | data[pos + 1]) * 10;
            pos += 2;
        }
    }
    // The stop the next pass would see, and the reports of what was recorded.
    feed.set_acquisition(false);
    feed.feed(nullptr, 0);
    g_sink = g_sink + static_cast<int64_t>(h.sample_rate_report()[0]) + h.pkg_lost_report()[0];
    return 0;
}
