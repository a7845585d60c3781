/*
 * Converts trigger times from the device clock to the application's time base and filters out
 * repeats. RecordCache forwards packet times to TriggerCache, whose latest pair of device time and
 * stamp is the anchor; on_trigger_msg() adds a trigger's distance from that anchor to the stamp.
 * Packets must therefore feed the anchor before triggers can be placed. The last end index and the
 * newest trigger time carry over between messages, and a reset clears both.
 */
#include "trigger_cache.h"

#include <algorithm>

#include "sat_math.h"
#include "wq_log.h"

void TriggerCache::reset(int64_t kro_ms, int64_t ms_tamp) {
    record_start_ms = last_pkg_ms = kro_ms;
    record_start_ms_stamp = last_pkg_ms_stamp = ms_tamp;
    // Message indexes are unsigned, so -1 lies below each of them: the first message after a reset
    // is neither a repeat nor a restart.
    last_trig_end_index = -1;
    last_trig_ms = std::numeric_limits<int64_t>::min();
}

void TriggerCache::update(int64_t kro_ms, int64_t ms_tamp) {
    if (kro_ms < last_pkg_ms || sat_sub(kro_ms, last_pkg_ms) > kAnchorJumpMs ||
        sat_sub(ms_tamp, last_pkg_ms_stamp) > kAnchorJumpMs) {
        reset(kro_ms, ms_tamp);
        return;
    }
    last_pkg_ms = kro_ms;
    last_pkg_ms_stamp = ms_tamp;
}

std::vector<TriggerEvent> TriggerCache::on_trigger_msg(const uint8_t* payload, size_t len,
                                                       int64_t start_acq_ms_stamp) {
    TriggerMessage msg;
    if (!trigger_message_decode(payload, len, &msg)) {
        WQ_LOG("trigger message of %zu bytes dropped, %zu needed\n", len, kTriggerPayloadSize);
        return {};
    }
    return on_trigger_msg(msg, start_acq_ms_stamp);
}

std::vector<TriggerEvent> TriggerCache::on_trigger_msg(const TriggerMessage& msg,
                                                       int64_t start_acq_ms_stamp) {
    std::vector<TriggerEvent> events;
    const int64_t start = msg.start_tri_index;
    const int64_t end = msg.end_tri_index;
    if (end == last_trig_end_index) return events;  // nothing new

    const bool restarted = end < last_trig_end_index;
    // Taken before the loop because last_trig_ms moves inside it: entries of one message are
    // judged against earlier messages, not against each other.
    const int64_t seen_ms = last_trig_ms;
    // With a last end index of 7, a message spanning 5 to 9 starts at 7, so k takes 2 and 3 and
    // the two entries already handled are skipped.
    const int64_t first = restarted ? start : std::min(std::max(last_trig_end_index, start), end);
    // Never more entries than the message holds, whatever the indexes claim.
    const int64_t stop = std::min(end, start + static_cast<int64_t>(kTriggerMaxEntries));

    bool any_new = false;
    for (int64_t k = first - start; k < stop - start; ++k) {
        const TriggerEntry& entry = msg.trig[static_cast<size_t>(k)];
        if (restarted && entry.trig_ms <= seen_ms) continue;  // handled before the restart
        any_new = true;
        last_trig_ms = std::max(last_trig_ms, entry.trig_ms);

        // Saturates because trig_ms comes off the wire; an extreme value lands outside the window
        // instead of overflowing.
        const int64_t trig_inter = sat_sub(entry.trig_ms, last_pkg_ms);
        if (trig_inter > kWindowMs || trig_inter < -kWindowMs) {
            // Not converted: the anchor says nothing about a time that far
            // away. Said once per trigger, so that no trigger vanishes unseen.
            WQ_LOG("trigger %u/%u at device %lld ms is %lld ms from the latest packet: dropped\n",
                   static_cast<unsigned>(entry.trig_type), static_cast<unsigned>(entry.trig_v),
                   static_cast<long long>(entry.trig_ms), static_cast<long long>(trig_inter));
            continue;
        }
        // With the anchor at device time 5000 and stamp 100000, a trigger at 5200 is 200 ms later
        // and becomes 100200.
        const int64_t file_ms_stamp = sat_add(trig_inter, last_pkg_ms_stamp);
        wq_log_out("(%lld) %s: file_ms_stamp1 %lld\n\n", static_cast<long long>(get_cur_time_ms_stamp()),
                   "serial_task", static_cast<long long>(file_ms_stamp));
        if (file_ms_stamp > start_acq_ms_stamp)
            events.push_back(TriggerEvent{file_ms_stamp, entry.trig_type, entry.trig_v});
        else
            WQ_LOG("trigger %u/%u at %lld ms is not after the acquisition's start %lld ms: dropped\n",
                   static_cast<unsigned>(entry.trig_type), static_cast<unsigned>(entry.trig_v),
                   static_cast<long long>(file_ms_stamp), static_cast<long long>(start_acq_ms_stamp));
    }
    // An old message seen again (lower end index, nothing newer on the device
    // clock) must not move the index back, or its successors would repeat.
    if (!restarted || any_new) last_trig_end_index = end;
    return events;
}

// Resets outright, so the next trigger message counts as the first one even when both clocks run
// on smoothly.
void RecordCache::new_record(int64_t kro_ms, int64_t ms_stamp) {
    if (trigger_cache != nullptr) trigger_cache->reset(kro_ms, ms_stamp);
}

void RecordCache::update(int64_t kro_ms, int64_t ms_stamp) {
    if (trigger_cache != nullptr) trigger_cache->update(kro_ms, ms_stamp);
}
