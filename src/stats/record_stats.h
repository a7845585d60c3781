// Statistics of one recording: the measured EEG sample rate and the gaps in
// the packet sequence, cut into splits of at most one hour.
//
// Threads: the handle's worker thread is the only writer (push_pkg,
// new_split, end_record, set_pkg_lost_cb). Any thread may call
// closed_splits() at any time: closed splits are immutable and handed over
// under a lock, so a report never sees a split while it is being closed.
//
// Packet duration: a RecordStats always has a packet duration of at least
// 1 ms and a positive, finite nominal sample rate; the constructor rejects
// anything else. A head type without recorder configuration (packet length
// and sample rate 0) therefore gets no statistics at all: create() returns
// null, the handle keeps no statistics object for that acquisition and the
// reports answer "{}". Inventing a duration would book fictitious losses and
// report a fictitious rate.
//
// Bounds: a box may send any packet numbers, so one recording lists at most
// kLostEventsMax loss events and keeps at most kClosedSplitsMax closed splits;
// what comes later is counted in one overflow entry each (closed_record()),
// which the reports show. The packets reported lost to the loss callback
// (and so filled by the application) never exceed the elapsed time, counted
// in packet durations, plus kFillBurstMs worth of packets.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// One loss event.
struct PointsLost {
    int64_t notify_id = 0;   // notify id of the first packet after the gap
    int64_t lost_count = 0;  // estimated missing packets; 0 when not estimated
    int64_t time_stamp = 0;  // ms stamp of the packet after the gap

    PointsLost() = default;
    PointsLost(int64_t id, int64_t lost, int64_t ms) : notify_id(id), lost_count(lost), time_stamp(ms) {}
};

// First and last packet of the current run (packet ids increasing by 1).
struct SampleRateCal {
    int64_t split_start_ms = 0;
    int64_t split_end_ms = 0;
    int64_t notify_start_id = 0;
    int64_t notify_end_id = 0;

    SampleRateCal() = default;
    SampleRateCal(int64_t id, int64_t ms)
        : split_start_ms(ms), split_end_ms(ms), notify_start_id(id), notify_end_id(id) {}

    // Packets per second over the run; 0 when the run spans no time.
    double get_sample_rate() const;
};

// Loss events counted but not listed one by one: those beyond the recording's
// list bound. Events are added in arrival order.
struct LostOverflow {
    int64_t events = 0;            // events folded in
    int64_t lost_count = 0;        // sum of their lost counts
    int64_t first_notify_id = 0;   // of the first event folded in
    int64_t first_time_stamp = 0;
    int64_t last_time_stamp = 0;   // of the last event folded in

    void add(const PointsLost& event);
    void add(const LostOverflow& later);
};

// One split. The scalar results are meaningful once the split is closed.
struct RecordSplit {
    int64_t split_start_ms = -1;  // -1 while the split holds no packet
    int64_t split_end_ms = 0;
    int64_t notify_start_id = 0;
    int64_t notify_end_id = 0;
    double sample_rate = 0.0;  // EEG samples per second
    SampleRateCal sp_cal;
    std::vector<PointsLost> lost_pkg;                   // arrival order
    std::vector<std::pair<double, int64_t>> sp_list;    // (rate, run length) per long run
    LostOverflow lost_overflow;  // this split's events beyond the recording's list bound
};

// Closed splits beyond the recording's bound, folded into one entry.
struct SplitOverflow {
    int64_t splits = 0;          // splits folded in
    double rate_sum = 0.0;       // sum of their sample rates
    int64_t split_start_ms = 0;  // of the first split folded in
    int64_t split_end_ms = 0;    // of the last one
    int64_t notify_start_id = 0;
    int64_t notify_end_id = 0;

    void add(const RecordSplit& split);
    double sample_rate() const { return splits > 0 ? rate_sum / static_cast<double>(splits) : 0.0; }
};

// What the reports read: the closed splits kept one by one, oldest first,
// then the later ones folded into one entry, and every loss event that is
// not listed, also folded into one entry (events of the kept splits beyond
// the list bound, then the events of the folded splits).
struct ClosedRecord {
    std::vector<std::shared_ptr<const RecordSplit>> splits;
    SplitOverflow split_overflow;
    LostOverflow lost_overflow;
};

// Packet duration in ms for `pkg_len` samples at `sample_rate` Hz, truncated
// toward zero; 0 when no duration can be given (either value not positive or
// not finite, or a duration below 1 ms).
int64_t record_pkg_duration_ms(int32_t pkg_len, double sample_rate);

class RecordStats {
public:
    // (last_notify_id, pkg_lost, ms_lost) -> notify id for the packet after the gap.
    using PkgLostCb = std::function<int64_t(int64_t last_notify_id, int64_t pkg_lost, int64_t ms_lost)>;

    static constexpr int32_t kSplitMaxMs = 3600000;   // one hour
    static constexpr int64_t kRunMinMs = 600000;      // runs longer than this are measured
    static constexpr int64_t kIdRuleMaxJump = 99;     // id jumps up to this are counted by id
    static constexpr int64_t kIdRuleMaxMs = 9999;     // ... when the gap is this short
    static constexpr int64_t kNoEstimateMs = 299999;  // longer gaps are booked with 0 lost

    // Bounds against a box whose packet numbers or shape are broken or
    // hostile: whatever it sends, one recording keeps a bounded amount.
    // Loss events listed one by one per recording; later ones are counted in
    // one overflow entry (about 0.8 MB kept, a report of about 3 MB).
    static constexpr size_t kLostEventsMax = 32768;
    // Closed splits kept one by one per recording (a year of one-hour
    // splits, about 2 MB); later ones are folded into one overflow entry.
    static constexpr size_t kClosedSplitsMax = 8760;
    // Measured runs kept per split (a one-hour split has at most six runs
    // of more than ten minutes); a later run is merged into the last entry,
    // which keeps the run-length-weighted mean.
    static constexpr size_t kRunsPerSplitMax = 64;
    // Fill: over one recording the packets reported lost to the loss
    // callback never exceed the packet durations elapsed on the arrival
    // clock since the recording's first packet, plus this much time's worth
    // of packets. Losses claimed beyond that are booked as far as allowed.
    static constexpr int64_t kFillBurstMs = 10000;

    // Null when the arguments cannot describe a packet stream (see above).
    static std::shared_ptr<RecordStats> create(int64_t ms_per_pkg, double default_sp,
                                               PkgLostCb cb = PkgLostCb());

    // Throws std::invalid_argument when ms_per_pkg < 1 or default_sp is not
    // a positive finite number.
    RecordStats(int64_t ms_per_pkg, double default_sp);

    RecordStats(const RecordStats&) = delete;
    RecordStats& operator=(const RecordStats&) = delete;

    // Worker thread, before the first packet.
    void set_pkg_lost_cb(PkgLostCb cb) { pkg_lost_cb = std::move(cb); }

    // Books one packet; may call the loss callback (worker thread).
    // arrival_ms is the packet's arrival on a clock the box cannot influence
    // (monotonic ms); it bounds the fill. Without it the stamp is used.
    void push_pkg(int64_t notify_id, int64_t pkg_id, int64_t ms_stamp);
    void push_pkg(int64_t notify_id, int64_t pkg_id, int64_t ms_stamp, int64_t arrival_ms);

    // Closes the open split if it holds a packet and opens a fresh one. The
    // next packet is still compared with the last one, so a gap that falls
    // on a split boundary is booked in the new split.
    void new_split();

    // Closes the open split at the end of an acquisition; the next packet (if
    // any) starts without comparison with the last one.
    void end_record();

    // Closed splits kept one by one, oldest first. Safe from any thread; the
    // splits are never modified again.
    std::vector<std::shared_ptr<const RecordSplit>> closed_splits() const;
    // The same with the overflow entries, taken together under one lock.
    ClosedRecord closed_record() const;

    // Packets reported lost to the loss callback so far, and the lost
    // packets claimed by the packet numbers that the fill bound refused.
    int64_t fill_granted() const { return fills_granted; }
    int64_t fill_refused() const { return fills_refused; }

    // The split that receives packets. Worker thread only.
    const RecordSplit& open_split() const { return *record_split; }

    int64_t ms_per_pkg() const { return ms_perPkg; }
    int32_t points_per_pkg() const { return pkg_points; }
    double default_rate() const { return default_sample_rate; }

private:
    void close_run(RecordSplit& split) const;
    int64_t estimate_lost(int64_t inter_count, int64_t ms_interval) const;
    int64_t grant_fill(int64_t lost_count, int64_t arrival_ms);
    void book_event(RecordSplit& split, const PointsLost& event);
    void close_split();

    int32_t cal_samplerate_ms = kSplitMaxMs;
    std::shared_ptr<RecordSplit> record_split;

    mutable std::mutex closed_lock;  // guards the three members below only
    std::vector<std::shared_ptr<const RecordSplit>> all_record_split;
    SplitOverflow split_overflow;     // closed splits beyond kClosedSplitsMax
    LostOverflow folded_lost;         // loss events of those splits

    size_t splits_closed = 0;   // worker only: splits closed so far
    size_t events_listed = 0;   // worker only: loss events listed so far
    bool has_first_arrival = false;
    int64_t first_arrival_ms = 0;
    int64_t fills_granted = 0;
    int64_t fills_refused = 0;

    PkgLostCb pkg_lost_cb;
    int64_t last_pkg_ms_stamp = 0;
    int64_t last_notify_id = 0;
    int64_t last_pkg_id = 0;
    bool has_last_pkg = false;  // a previous packet of this acquisition exists
    int64_t ms_perPkg = 0;
    int32_t pkg_points = 0;
    double default_sample_rate = 0.0;
};
