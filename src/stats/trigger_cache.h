// Trigger timing: maps trigger events stamped on the device clock onto the
// application's time base through an anchor that every acquisition packet
// refreshes, and drops triggers that were already handled.
//
// Everything here runs on the handle's worker thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "trigger_message.h"

// One trigger to hand to the application's trigger callback.
struct TriggerEvent {
    int64_t time_ms = 0;    // application time base
    int32_t trig_type = 0;
    uint32_t trig_v = 0;
};

class TriggerCache {
public:
    static constexpr int64_t kWindowMs = 1000;        // max device-time distance to the anchor
    static constexpr int64_t kAnchorJumpMs = 300000;  // a larger jump of either clock resets

    int64_t last_trig_end_index = 0;  // triggers below this index were handled; -1 after reset
    int64_t last_pkg_ms = 0;          // device time of the latest packet
    int64_t last_pkg_ms_stamp = 0;    // its application time stamp
    int64_t record_start_ms = 0;      // device time of the packet that last reset the anchor
    int64_t record_start_ms_stamp = 0;
    // Device time of the newest trigger handled since the last reset; tells a
    // restarted trigger counter from a repeated old message.
    int64_t last_trig_ms = std::numeric_limits<int64_t>::min();

    void reset(int64_t kro_ms, int64_t ms_tamp);
    // Moves the anchor; resets when the device clock goes back or either
    // clock jumps by more than kAnchorJumpMs.
    void update(int64_t kro_ms, int64_t ms_tamp);

    // Handles one received trigger message payload and returns the triggers
    // to deliver, in index order: new entries (at most five) within
    // kWindowMs of the anchor whose converted time is later than
    // `start_acq_ms_stamp`. Every handled entry is counted as seen, delivered
    // or not. A payload shorter than the message layout is rejected (logged,
    // no state change, nothing returned).
    //
    // When the end index falls below the last one, the message is either the
    // first after the device restarted its trigger counter or an old message
    // seen again. Its entries that are newer on the device clock than the
    // last handled trigger are treated as new (restart); when there are none
    // the message changes nothing (repeat).
    std::vector<TriggerEvent> on_trigger_msg(const uint8_t* payload, size_t len,
                                             int64_t start_acq_ms_stamp);
    std::vector<TriggerEvent> on_trigger_msg(const TriggerMessage& msg, int64_t start_acq_ms_stamp);
};

// The acquisition's view of the trigger anchor.
class RecordCache {
public:
    TriggerCache* trigger_cache = nullptr;  // null until bound
    int64_t ms_per_pkg = 0;                 // packet duration of the current acquisition

    void bind_trigger(TriggerCache* trig) { trigger_cache = trig; }
    void new_record(int64_t kro_ms, int64_t ms_stamp);
    void update(int64_t kro_ms, int64_t ms_stamp);
};
