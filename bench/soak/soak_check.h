// The soak's ground-truth checks: every callback of every handle is compared,
// as it happens, with what the simulated box really did.
//
// Accounting rule, per box and acquisition (the box numbers its capture
// packets 0, 1, 2, ... from each start of its stream):
//  - a delivered block carries bit-exact samples of the packet its pkg_id
//    names, and notify ids run without a gap (fill blocks included);
//  - between two delivered packets of one stream, every packet id in between
//    is filled by exactly one zero block, announced by the packet-loss
//    callback with that exact count (gaps of up to 99 packets within 10 s,
//    the longest the packet numbers are trusted for); a longer gap and the
//    jump back to 0 when the box restarted its stream are counted from the
//    elapsed time, one block per missing packet interval;
//  - a packet the box really sent twice may be delivered twice (the box did
//    send it; each copy is a block of its own, booked as a gap of 0); no other
//    packet is delivered twice, and a packet older than the last delivered
//    one is never delivered;
//  - after a stop, the loss report lists exactly the discontinuities seen,
//    with the same counts, and "allLost" is their sum;
//  - stamps never go backwards, within fill blocks too;
//  - every trigger is reported once; connection callbacks alternate.
// The first packet after each start is discarded by design and not counted.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "KroSDK.h"
#include "box_logic.h"

namespace soak {

int64_t steady_ms();

// Violations, process-wide: the first one is kept in full.
void violation(const std::string& box, const std::string& what);
int64_t violation_count();
// The library's log lines go through here; the last ones before the first
// violation are kept with it.
void log_line(const char* text, size_t len);
std::string log_at_first_violation();
std::string first_violation();

// One box under test, as its callbacks see it. Callback state is touched on
// the handle's worker thread; the main thread reads it under `mu`.
struct BoxCheck {
    std::string name;           // box name, for messages
    kro_sim::BoxLogic* box = nullptr;
    KroHandle* handle = nullptr;
    kro_sim::HeadShape shape;
    kro_sim::SignalSpec signal;
    int64_t ms_per_pkg = 20;

    mutable std::mutex mu;
    // ---- this acquisition ----
    bool recording = false;
    bool have_real = false;
    int64_t next_notify = 0;
    int64_t last_stamp = INT64_MIN;
    int64_t last_real_pkg = 0;
    int64_t last_real_stream = 0;  // the box's stream start when that packet came
    int64_t last_real_notify = 0;
    int64_t last_stamp_real = 0;
    int64_t fills_since_real = 0;
    int64_t fill_pkg_next = 0;
    bool in_fill = false;
    int64_t fill_expect = 0;
    // discontinuities as the statistics must book them: notify id, count
    std::vector<std::pair<int64_t, int64_t>> gaps;
    std::vector<std::pair<int64_t, int64_t>> lost_calls;  // notify id after the gap, count
    // ---- whole run ----
    int64_t delivered = 0, filled = 0, duplicates = 0, restarts_counted = 0, long_gaps = 0;
    int64_t last_real_ms = 0;  // steady ms of the last real block
    int64_t record_starts = 0, record_stops = 0;
    int box_state = -1, head_state = -1;  // -1: not yet reported
    int64_t box_disconnects = 0, head_disconnects = 0, head_connects = 0;
    std::map<std::pair<int, int>, int> triggers_sent;     // (type, value) -> times sent (1)
    std::map<std::pair<int, int>, int> triggers_seen;     // (type, value) -> times reported
};

// Registers the box: callbacks of `check.handle` go to it.
void attach(BoxCheck* check);
void detach_all();

// The callbacks, to register on every handle.
void on_data(KroHandle* h, KroNotifyData* d);
bool on_lost(KroHandle* h, int64_t last_notify_id, int64_t pkg_lost, int64_t ms_lost);
void on_trigger(KroHandle* h, int64_t time_ms, int32_t type, uint32_t value);
void on_head_conn(KroHandle* h);
void on_head_disconn(KroHandle* h);
void on_box_conn(KroHandle* h);
void on_box_disconn(KroHandle* h);
void on_record_start(KroHandle* h);
void on_record_stop(KroHandle* h);

// After a stop has been seen: the loss report against the discontinuities
// recorded. Adds violations; returns the report's "allLost".
int64_t check_loss_report(BoxCheck& c);
// The sum of "allLost" over every report checked so far.
int64_t lost_in_reports();

}  // namespace soak
