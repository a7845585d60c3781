/*
 * Measures the actual sample rate of a packet stream and books the packets missing from it.
 * push_pkg extends a run while packet ids rise by one; a break closes the run, estimates the loss,
 * caps it and books an event. Once a split spans more than cal_samplerate_ms, its runs are
 * averaged into one rate and it joins the closed list, or is folded into totals when that list is
 * full. closed_lock covers only the closed data: the open split is changed without it, so pushes
 * and end_record must not overlap.
 */
#include "record_stats.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sat_math.h"
#include "wq_log.h"

void LostOverflow::add(const PointsLost& event) {
    if (events == 0) {
        first_notify_id = event.notify_id;
        first_time_stamp = event.time_stamp;
    }
    ++events;
    lost_count = sat_add(lost_count, event.lost_count);
    last_time_stamp = event.time_stamp;
}

// The argument must cover later events, since the first fields stay and the last stamp comes from
// it. An empty one is skipped so that its stamp does not replace a real one.
void LostOverflow::add(const LostOverflow& later) {
    if (later.events == 0) return;
    if (events == 0) {
        *this = later;
        return;
    }
    events += later.events;
    lost_count = sat_add(lost_count, later.lost_count);
    last_time_stamp = later.last_time_stamp;
}

void SplitOverflow::add(const RecordSplit& split) {
    if (splits == 0) {
        split_start_ms = split.split_start_ms;
        notify_start_id = split.notify_start_id;
    }
    ++splits;
    rate_sum += split.sample_rate;
    split_end_ms = split.split_end_ms;
    notify_end_id = split.notify_end_id;
}

// Notify ids per second: ids 100 to 150 over 1000 ms give 50. A run with no time span gives 0
// instead of dividing by zero.
double SampleRateCal::get_sample_rate() const {
    if (split_end_ms == split_start_ms) return 0.0;
    const double ids = static_cast<double>(notify_end_id) - static_cast<double>(notify_start_id);
    const double ms = static_cast<double>(split_end_ms) - static_cast<double>(split_start_ms);
    return 1000.0 * ids / ms;
}

int64_t record_pkg_duration_ms(int32_t pkg_len, double sample_rate) {
    if (pkg_len <= 0 || !std::isfinite(sample_rate) || sample_rate <= 0.0) return 0;
    const double ms = static_cast<double>(pkg_len) * 1000.0 / sample_rate;
    return ms < 1.0 ? 0 : static_cast<int64_t>(ms);
}

// Tests the constructor's own conditions first, so bad arguments give null here instead of an
// exception.
std::shared_ptr<RecordStats> RecordStats::create(int64_t ms_per_pkg, double default_sp, PkgLostCb cb) {
    if (ms_per_pkg < 1 || !std::isfinite(default_sp) || default_sp <= 0.0) return nullptr;
    auto stats = std::make_shared<RecordStats>(ms_per_pkg, default_sp);
    stats->set_pkg_lost_cb(std::move(cb));
    return stats;
}

RecordStats::RecordStats(int64_t ms_per_pkg, double default_sp)
    : record_split(std::make_shared<RecordSplit>()),
      ms_perPkg(ms_per_pkg),
      default_sample_rate(default_sp) {
    if (ms_per_pkg < 1) throw std::invalid_argument("record stats: packet duration below 1 ms");
    if (!std::isfinite(default_sp) || default_sp <= 0.0)
        throw std::invalid_argument("record stats: nominal sample rate not positive");
    const double points = static_cast<double>(ms_per_pkg) * default_sp / 1000.0;
    // 20 ms at 16000 gives 320 points. The cap comes before the cast because converting an
    // out-of-range double is undefined.
    pkg_points = points >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(points);
}

void RecordStats::close_run(RecordSplit& split) const {
    const int64_t conti_pkgs = sat_sub(split.sp_cal.notify_end_id, split.sp_cal.notify_start_id);
    // Counts notify id steps from the run's first packet to its last, so a run of one packet gives
    // 0. Short runs stay out of the rate.
    if (conti_pkgs <= kRunMinMs / ms_perPkg) return;
    const double rate = split.sp_cal.get_sample_rate() * pkg_points;
    if (split.sp_list.size() < kRunsPerSplitMax) {
        split.sp_list.emplace_back(rate, conti_pkgs);
        return;
    }
    // Only a split whose stamps stand still gets here. Merging keeps the
    // sums of length x rate and of lengths, so the split's rate is the same.
    auto& last = split.sp_list.back();
    const double total = static_cast<double>(last.second) + static_cast<double>(conti_pkgs);
    // 100 packets at 16000 merged with 300 at 15600 become 400 at 15700.
    last.first = (last.first * static_cast<double>(last.second) + rate * static_cast<double>(conti_pkgs)) / total;
    last.second = sat_add(last.second, conti_pkgs);
}

// A small, quick jump is trusted as it stands: ids 5 to 8 mean 2 lost. Otherwise time decides: 100
// ms at 20 ms per packet is 5 packets, less the one that arrived, so 4 lost.
int64_t RecordStats::estimate_lost(int64_t inter_count, int64_t ms_interval) const {
    if (inter_count >= 2 && inter_count <= kIdRuleMaxJump && ms_interval <= kIdRuleMaxMs)
        return inter_count - 1;
    if (ms_interval > kNoEstimateMs) return 0;
    // Repeated or decreasing ids and large jumps: estimate from the elapsed time.
    const double pkgs = std::round(static_cast<double>(ms_interval) / static_cast<double>(ms_perPkg)) - 1.0;
    return pkgs > 0.0 ? static_cast<int64_t>(pkgs) : 0;
}

// Caps fills over the whole recording, not per gap. With 20 ms packets, 2000 ms since the first
// arrival allow 100 fills plus the burst, less those already granted. Only the first refusal is
// logged.
int64_t RecordStats::grant_fill(int64_t lost_count, int64_t arrival_ms) {
    const int64_t elapsed = std::max<int64_t>(0, sat_sub(arrival_ms, first_arrival_ms));
    const int64_t burst = std::max<int64_t>(1, kFillBurstMs / ms_perPkg);
    const int64_t allowed = sat_add(elapsed / ms_perPkg, burst);
    const int64_t left = std::max<int64_t>(0, sat_sub(allowed, fills_granted));
    const int64_t grant = std::min(lost_count, left);
    if (grant < lost_count && fills_refused == 0) {
        WQ_LOG("packet numbers claim %lld lost packets, the elapsed time allows %lld: fill limited\n",
               static_cast<long long>(lost_count), static_cast<long long>(grant));
    }
    fills_granted = sat_add(fills_granted, grant);
    fills_refused = sat_add(fills_refused, lost_count - grant);
    return grant;
}

void RecordStats::book_event(RecordSplit& split, const PointsLost& event) {
    // A split that closes once the list is full keeps only its lost_overflow, so its events must
    // not go into lost_pkg, where folding would discard them.
    if (splits_closed < kClosedSplitsMax && events_listed < kLostEventsMax) {
        split.lost_pkg.push_back(event);
        ++events_listed;
        return;
    }
    if (events_listed == kLostEventsMax) {
        WQ_LOG("more than %zu loss events in one recording: later ones are counted together\n",
               kLostEventsMax);
        ++events_listed;  // logged once
    }
    split.lost_overflow.add(event);
}

void RecordStats::push_pkg(int64_t notify_id, int64_t pkg_id, int64_t ms_stamp) {
    push_pkg(notify_id, pkg_id, ms_stamp, ms_stamp);
}

void RecordStats::push_pkg(int64_t notify_id, int64_t pkg_id, int64_t ms_stamp, int64_t arrival_ms) {
    if (!has_first_arrival) {
        has_first_arrival = true;
        first_arrival_ms = arrival_ms;
    }
    RecordSplit& split = *record_split;
    const bool fresh = split.split_start_ms < 0;
    const int64_t inter_count = sat_sub(pkg_id, last_pkg_id);

    if (!fresh && inter_count == 1) {
        split.sp_cal.split_end_ms = ms_stamp;
        split.sp_cal.notify_end_id = notify_id;
    } else {
        if (!fresh) close_run(split);
        // The first packet of a split that follows a rollover is still
        // compared with the last packet, so no gap goes unbooked.
        if (!fresh || (has_last_pkg && inter_count != 1)) {
            const int64_t ms_interval = sat_sub(ms_stamp, last_pkg_ms_stamp);
            int64_t lost_count = estimate_lost(inter_count, ms_interval);
            if (lost_count > 0) lost_count = grant_fill(lost_count, arrival_ms);
            // The callback's result replaces the packet's notify id, so the event, the new run and
            // last_notify_id all continue from the id it returns.
            if (lost_count > 0 && pkg_lost_cb)
                notify_id = pkg_lost_cb(sat_sub(notify_id, 1), lost_count, ms_interval);
            // Booked even when the loss is 0, as for a repeated id after a short interval.
            book_event(split, PointsLost(notify_id, lost_count, ms_stamp));
        }
        split.sp_cal = SampleRateCal(notify_id, ms_stamp);
        if (fresh) {
            split.split_start_ms = ms_stamp;
            split.notify_start_id = notify_id;
        }
    }

    // Must be set before new_split, which takes the split's end stamp and end id from these
    // fields.
    last_pkg_ms_stamp = ms_stamp;
    last_pkg_id = pkg_id;
    last_notify_id = notify_id;
    has_last_pkg = true;

    if (sat_sub(ms_stamp, split.split_start_ms) > cal_samplerate_ms) new_split();
}

void RecordStats::close_split() {
    RecordSplit& split = *record_split;
    if (split.split_start_ms < 0) return;
    close_run(split);
    // No run was long enough to measure, so the nominal rate stands in.
    if (split.sp_list.empty()) {
        split.sample_rate = default_sample_rate;
    } else {
        int64_t total = 0;
        for (const auto& run : split.sp_list) total = sat_add(total, run.second);
        double rate = 0.0;
        for (const auto& run : split.sp_list)
            rate += static_cast<double>(run.second) * run.first / static_cast<double>(total);
        split.sample_rate = rate;
    }
    split.split_end_ms = last_pkg_ms_stamp;
    split.notify_end_id = last_notify_id;

    const bool keep = splits_closed < kClosedSplitsMax;
    if (splits_closed == kClosedSplitsMax)
        WQ_LOG("more than %zu splits in one recording: later ones are counted together\n", kClosedSplitsMax);
    ++splits_closed;
    if (!keep) {
        {
            std::lock_guard<std::mutex> lock(closed_lock);
            split_overflow.add(split);
            folded_lost.add(split.lost_overflow);
        }
        // Never shared with a reader: the open split starts afresh in place.
        split = RecordSplit();
        return;
    }
    // Once listed, the split can be read by other threads, so later packets go to a new object and
    // the listed one is not written again.
    auto next = std::make_shared<RecordSplit>();
    {
        std::lock_guard<std::mutex> lock(closed_lock);
        all_record_split.push_back(record_split);
    }
    record_split = std::move(next);
}

void RecordStats::new_split() { close_split(); }

void RecordStats::end_record() {
    close_split();
    // The next packet then starts without a comparison to this recording's last one, so the pause
    // between them is not booked as loss.
    has_last_pkg = false;
}

std::vector<std::shared_ptr<const RecordSplit>> RecordStats::closed_splits() const {
    std::lock_guard<std::mutex> lock(closed_lock);
    return all_record_split;
}

ClosedRecord RecordStats::closed_record() const {
    ClosedRecord out;
    std::lock_guard<std::mutex> lock(closed_lock);
    out.splits = all_record_split;
    out.split_overflow = split_overflow;
    // Listed splits are added before folded_lost because they closed earlier, and the merge relies
    // on that order for its first and last fields. The open split is not included.
    for (const auto& split : all_record_split) out.lost_overflow.add(split->lost_overflow);
    out.lost_overflow.add(folded_lost);
    return out;
}
