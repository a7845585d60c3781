// A box's text answers and the description JSON inside them: the answer scan
// on its own (whole input, and through the worker's 1024-byte accumulator in
// uneven pieces) and then the same bytes through a handle's stream handling,
// where the descriptions found change the head's state, name and MAC
// registry entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "KroSDK.h"
#include "handle_stream_feed.h"
#include "kro_handle.h"
#include "ring_bytes.h"
#include "text_cmd.h"
#include "fuzz_quiet_log.h"

namespace {

volatile uint64_t g_sink = 0;

void on_event(KroHandle*) { g_sink = g_sink + 1; }
int64_t fixed_clock() { return 1000000; }

void keep(const AtScanResult& r) {
    uint64_t sum = r.consumed + r.lines.size();
    for (const AtBoxInfo& b : r.box_infos) {
        sum += b.json.size() + b.head_mac.size() + static_cast<uint64_t>(b.head_type) + b.conn_state;
    }
    g_sink = g_sink + sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();

    keep(at_answer_scan(data, size));

    RingBytes* acc = ring_bytes_creat(4 * kAtAccKeepBytes, &malloc, nullptr);
    if (acc == nullptr) return 0;
    size_t pos = 0, step = 1;
    while (pos < size) {
        const size_t n = std::min(step, size - pos);
        keep(at_answer_feed(acc, data + pos, static_cast<int32_t>(n)));
        pos += n;
        step = step * 5 % 701 + 1;
    }
    ring_bytes_del(acc, &free);

    HandleStreamFeed feed(0xA1B2C3D4E5F6ull, 102, &fixed_clock);
    KroHandleCpp& h = feed.handle();
    h.register_conn_notify(&on_event, &on_event);
    h.register_box_conn_notify(&on_event, &on_event);
    pos = 0;
    step = 3;
    while (pos < size) {
        const size_t n = std::min(step, size - pos);
        feed.feed(data + pos, n);
        pos += n;
        step = step * 7 % 1499 + 1;
    }
    g_sink = g_sink + h.head_mac() + static_cast<uint64_t>(h.head_type_code()) + h.head_connected();
    return 0;
}
