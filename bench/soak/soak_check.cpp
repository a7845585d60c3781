/*
 * Compares what each attached handle's callbacks deliver with the simulated box and counts the
 * differences as violations. A callback looks up its BoxCheck by handle, does nothing more if
 * there is none, and works under that check's mu. on_lost marks the blocks delivered during the
 * filler call as fills; the next real block compares their number with the jump in packet ids and
 * books the gap. After the stop, check_loss_report holds the library's report against the booked
 * gaps. Locks nest in the order mu, g_viol_mu, g_log_mu, and g_map_mu is released before the
 * others are taken.
 */
#include "soak_check.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>

#include "sim_signal.h"

namespace soak {

namespace {

// Guards the count and the two strings below. It is taken while a caller may hold a BoxCheck's mu,
// so code holding it must not take a mu.
std::mutex g_viol_mu;
int64_t g_viol_count = 0;
std::string g_first_violation;
std::string g_first_log_tail;

std::mutex g_log_mu;
std::deque<std::string> g_log_tail;  // the library's last log lines

std::atomic<int64_t> g_lost_in_reports{0};

std::mutex g_map_mu;
// The checks are not owned here: each must outlive its entry, and a callback may still be using
// the pointer find gave it after detach_all has emptied the map.
std::unordered_map<const KroHandle*, BoxCheck*> g_checks;

BoxCheck* find(const KroHandle* h) {
    std::lock_guard<std::mutex> lk(g_map_mu);
    auto it = g_checks.find(h);
    return it == g_checks.end() ? nullptr : it->second;
}

// The arguments are passed as long long, so each conversion in f must be %lld; ones that f does
// not use are ignored. Text beyond 255 characters is cut off.
std::string fmt(const char* f, long long a = 0, long long b = 0, long long c = 0, long long d = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c, d);
    return buf;
}

// Losses the statistics count from the elapsed time: one per missing packet
// interval, nothing for a gap of five minutes or more.
int64_t time_rule(int64_t ms, int64_t ms_per_pkg) {
    if (ms > 299999 || ms_per_pkg <= 0) return 0;
    // The interval that brought the new packet itself is not a loss: at 20 ms per packet, 100 ms
    // is 5 intervals and 4 losses, 20 ms is none, and 0 ms would give -1, hence the clamp.
    const int64_t n = std::llround(static_cast<double>(ms) / static_cast<double>(ms_per_pkg)) - 1;
    return n < 0 ? 0 : n;
}

// Bit-exact samples of the packet named by the block; "" when they match.
std::string sample_mismatch(const BoxCheck& c, const KroNotifyData* d) {
    // The shape comes first because the loops below index both the block and the simulated signal
    // by these counts.
    if (d->eeg_ch_count != c.shape.eeg_channels || d->eeg_count != c.shape.eeg_per_pkg ||
        d->acc_ch_count != c.shape.acc_channels || d->acc_count != c.shape.acc_per_pkg)
        return fmt("block shape %lldx%lld eeg, %lldx%lld acc differs from the box's", d->eeg_count,
                   d->eeg_ch_count, d->acc_count, d->acc_ch_count);
    for (int s = 0; s < d->eeg_count; ++s)
        for (int ch = 0; ch < d->eeg_ch_count; ++ch) {
            const int32_t want = kro_sim::sim_eeg_delivered(kro_sim::sim_eeg_value(c.signal, c.shape, d->pkg_id, s, ch));
            // Samples are interleaved by channel: with four channels, sample 2 of channel 1 is at
            // index 2 * 4 + 1 = 9.
            const int32_t got = d->eeg[s * d->eeg_ch_count + ch];
            if (got != want) return fmt("pkg %lld eeg sample %lld channel %lld: %lld", d->pkg_id, s, ch, got);
        }
    for (int s = 0; s < d->acc_count; ++s)
        for (int ch = 0; ch < d->acc_ch_count; ++ch) {
            const int32_t want = kro_sim::sim_acc_delivered(kro_sim::sim_acc_value(c.signal, c.shape, d->pkg_id, s, ch));
            const int32_t got = d->acc[s * d->acc_ch_count + ch];
            if (got != want) return fmt("pkg %lld acc sample %lld channel %lld: %lld", d->pkg_id, s, ch, got);
        }
    return "";
}

// Judges one zero block from the gap filler; the total for the gap is judged later, by check_gap
// when the next real block comes and by on_lost when the filler returns.
void on_fill(BoxCheck& c, const KroNotifyData* d) {
    if (d->notify_id != c.next_notify)
        violation(c.name, fmt("fill block notify id %lld, expected %lld", d->notify_id, c.next_notify));
    if (d->pkg_id != c.fill_pkg_next)
        violation(c.name, fmt("fill block pkg id %lld, expected %lld", d->pkg_id, c.fill_pkg_next));
    if (d->time_stamp < c.last_stamp)
        violation(c.name, fmt("fill block stamp %lld before %lld", d->time_stamp, c.last_stamp));
    bool zero = true;
    for (int i = 0; i < d->eeg_count * d->eeg_ch_count; ++i) zero = zero && d->eeg[i] == 0;
    for (int i = 0; i < d->acc_count * d->acc_ch_count; ++i) zero = zero && d->acc[i] == 0;
    if (!zero) violation(c.name, fmt("fill block %lld carries samples", d->notify_id));
    // The next expectation follows the block received, not the one expected, so a single skipped
    // id gives one violation instead of one for each later block. on_real does the same.
    c.next_notify = d->notify_id + 1;
    c.fill_pkg_next = d->pkg_id + 1;
    c.last_stamp = std::max(c.last_stamp, d->time_stamp);
    ++c.fills_since_real;
    ++c.filled;
}

// The fills between two delivered packets against the packet numbers.
void check_gap(BoxCheck& c, const KroNotifyData* d, int64_t stream, int64_t last_real_stamp) {
    const int64_t jump = d->pkg_id - c.last_real_pkg;
    const int64_t fills = c.fills_since_real;
    if (jump == 1) {
        if (fills != 0) violation(c.name, fmt("%lld blocks filled before consecutive pkg %lld", fills, d->pkg_id));
        return;
    }
    // Booked even when nothing was filled, because check_loss_report matches events by position.
    // If the last real block had notify id 7 and two fills took 8 and 9, the entry is (10, 2).
    c.gaps.emplace_back(d->notify_id, fills);
    // Tested before the size of the jump, which means nothing across two numberings. Going from
    // pkg 500 to pkg 1 with stamps 4000 ms apart at 20 ms per packet must show 199 fills.
    if (stream != c.last_real_stream) {  // the box started its numbering again
        ++c.restarts_counted;
        const int64_t want = time_rule(d->time_stamp - last_real_stamp, c.ms_per_pkg);
        if (fills != want)
            violation(c.name, fmt("restarted stream: %lld blocks filled for %lld ms, expected %lld", fills,
                                  d->time_stamp - last_real_stamp, want));
    } else if (jump == 0) {
        ++c.duplicates;
        if (c.box->sent_copies_recent(d->pkg_id, 512) < 2)
            violation(c.name, fmt("pkg %lld delivered twice, the box sent it once", d->pkg_id));
        if (fills != 0) violation(c.name, fmt("%lld blocks filled before a repeated pkg %lld", fills, d->pkg_id));
    } else if (jump < 0) {
        violation(c.name, fmt("pkg %lld delivered after pkg %lld of the same stream", d->pkg_id, c.last_real_pkg));
    } else if (jump <= 99) {
        // Pkg 110 after pkg 107 is a jump of 3, so exactly 2 fills must have come between them.
        if (fills != jump - 1)
            violation(c.name, fmt("pkg %lld after %lld: %lld blocks filled, %lld missing", d->pkg_id, c.last_real_pkg,
                                  fills, jump - 1));
    } else {
        ++c.long_gaps;
        // The stamps decide here, not the ids: a jump of 150 with stamps 2000 ms apart at 20 ms
        // per packet calls for 99 fills, not 149.
        const int64_t want = time_rule(d->time_stamp - last_real_stamp, c.ms_per_pkg);
        if (fills != want)
            violation(c.name, fmt("long gap before pkg %lld: %lld blocks filled, time rule gives %lld", d->pkg_id,
                                  fills, want));
    }
}

void on_real(BoxCheck& c, const KroNotifyData* d) {
    if (!c.recording) violation(c.name, fmt("pkg %lld delivered outside a recording", d->pkg_id));
    const std::string bad = sample_mismatch(c, d);
    if (!bad.empty()) violation(c.name, bad);
    if (d->notify_id != c.next_notify)
        violation(c.name, fmt("pkg %lld has notify id %lld, expected %lld", d->pkg_id, d->notify_id, c.next_notify));
    if (d->time_stamp < c.last_stamp)
        violation(c.name, fmt("pkg %lld stamp %lld before %lld", d->pkg_id, d->time_stamp, c.last_stamp));
    // The acquisition's start on the device clock serves as the stream's identity; a different
    // value from the previous real block's means the box began numbering anew.
    const int64_t stream = c.box->last_acq_start_device_ms();
    // Must run before the assignments below overwrite the previous packet's values and the fill
    // count. The first real block of a recording has no predecessor to compare with.
    if (c.have_real) check_gap(c, d, stream, c.last_stamp_real);
    c.have_real = true;
    c.last_real_pkg = d->pkg_id;
    c.last_real_stream = stream;
    c.last_real_notify = d->notify_id;
    c.last_stamp_real = d->time_stamp;
    c.next_notify = d->notify_id + 1;
    c.fills_since_real = 0;
    // Primes on_fill: after pkg 40 the first fill must carry pkg id 41.
    c.fill_pkg_next = d->pkg_id + 1;
    c.last_stamp = std::max(c.last_stamp, d->time_stamp);
    ++c.delivered;
    c.last_real_ms = steady_ms();
}

}  // namespace

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// May be called with a BoxCheck's mu held, but not with g_log_mu held, since the first violation
// takes that lock to copy the log tail.
void violation(const std::string& box, const std::string& what) {
    std::lock_guard<std::mutex> lk(g_viol_mu);
    if (g_viol_count == 0) {
        g_first_violation = box + ": " + what;
        std::lock_guard<std::mutex> lk2(g_log_mu);
        for (const std::string& l : g_log_tail) g_first_log_tail += "  " + l;
    }
    // Every violation is counted, but only the first 20 of the process are printed, so that a
    // persistent fault does not flood stderr.
    if (g_viol_count++ < 20) std::fprintf(stderr, "soak: VIOLATION %s: %s\n", box.c_str(), what.c_str());
}

// Copies len bytes, so the text needs no terminator, and keeps the newest 60 entries.
void log_line(const char* text, size_t len) {
    std::lock_guard<std::mutex> lk(g_log_mu);
    g_log_tail.emplace_back(text, len);
    if (g_log_tail.size() > 60) g_log_tail.pop_front();
}

std::string log_at_first_violation() {
    std::lock_guard<std::mutex> lk(g_viol_mu);
    return g_first_log_tail;
}

int64_t lost_in_reports() { return g_lost_in_reports.load(); }

int64_t violation_count() {
    std::lock_guard<std::mutex> lk(g_viol_mu);
    return g_viol_count;
}

std::string first_violation() {
    std::lock_guard<std::mutex> lk(g_viol_mu);
    return g_first_violation;
}

// The handle must already be set, as it is the key; attaching another check for the same handle
// replaces the earlier one.
void attach(BoxCheck* check) {
    std::lock_guard<std::mutex> lk(g_map_mu);
    g_checks[check->handle] = check;
}

void detach_all() {
    std::lock_guard<std::mutex> lk(g_map_mu);
    g_checks.clear();
}

void on_data(KroHandle* h, KroNotifyData* d) {
    BoxCheck* c = find(h);
    if (c == nullptr) return;
    std::lock_guard<std::mutex> lk(c->mu);
    // Only the flag set by on_lost tells fills from real blocks. A real block arriving while the
    // filler runs would be judged as a fill and reported for carrying samples.
    if (c->in_fill)
        on_fill(*c, d);
    else
        on_real(*c, d);
}

bool on_lost(KroHandle* h, int64_t last_notify_id, int64_t pkg_lost, int64_t ms_lost) {
    BoxCheck* c = find(h);
    if (c == nullptr) return false;
    int64_t before = 0;
    {
        std::lock_guard<std::mutex> lk(c->mu);
        // next_notify is 0 at a record start, so a loss announced before any block must name -1 as
        // the last id.
        if (last_notify_id != c->next_notify - 1)
            c->in_fill = false, violation(c->name, fmt("loss callback after notify id %lld, last delivered %lld",
                                                       last_notify_id, c->next_notify - 1));
        if (pkg_lost <= 0) violation(c->name, fmt("loss callback with %lld packets", pkg_lost));
        c->lost_calls.emplace_back(last_notify_id + pkg_lost + 1, pkg_lost);
        c->in_fill = true;
        before = c->filled;
    }
    // Called without the lock: the filler's blocks come in through on_data, which takes the same
    // non-recursive mutex and would deadlock.
    const bool r = kro_sdk_lost_fill_0(h, last_notify_id, pkg_lost, ms_lost);
    std::lock_guard<std::mutex> lk(c->mu);
    c->in_fill = false;
    // This relies on the filler having delivered all its blocks by the time it returns.
    if (c->filled - before != pkg_lost)
        violation(c->name, fmt("gap filler delivered %lld blocks for %lld lost", c->filled - before, pkg_lost));
    return r;
}

// A (type, value) pair stands for one trigger in the whole run, since a record start resets
// neither map. The pair must be in triggers_sent before its report arrives.
void on_trigger(KroHandle* h, int64_t, int32_t type, uint32_t value) {
    BoxCheck* c = find(h);
    if (c == nullptr) return;
    std::lock_guard<std::mutex> lk(c->mu);
    const auto key = std::make_pair(static_cast<int>(type), static_cast<int>(value));
    if (c->triggers_sent.count(key) == 0)
        violation(c->name, fmt("trigger %lld/%lld reported but never sent", type, value));
    if (++c->triggers_seen[key] > 1)
        violation(c->name, fmt("trigger %lld/%lld reported %lld times", type, value, c->triggers_seen[key]));
}

namespace {
void state_change(KroHandle* h, bool head, bool up) {
    BoxCheck* c = find(h);
    if (c == nullptr) return;
    std::lock_guard<std::mutex> lk(c->mu);
    int& st = head ? c->head_state : c->box_state;
    // The initial -1 equals neither state, so the first report is accepted whether it says
    // connected or disconnected.
    if (st == (up ? 1 : 0))
        violation(c->name, std::string(head ? "head" : "box") + (up ? " connected" : " disconnected") +
                               " reported twice in a row");
    st = up ? 1 : 0;
    if (head) {
        if (up) ++c->head_connects; else ++c->head_disconnects;
    } else if (!up) {
        ++c->box_disconnects;
    }
}
}  // namespace

void on_head_conn(KroHandle* h) { state_change(h, true, true); }
void on_head_disconn(KroHandle* h) { state_change(h, true, false); }
void on_box_conn(KroHandle* h) { state_change(h, false, true); }
void on_box_disconn(KroHandle* h) { state_change(h, false, false); }

// Resets what belongs to one acquisition and leaves the run totals alone. The gaps are cleared
// here and not at the stop, so check_loss_report has to run between a stop and the next start.
void on_record_start(KroHandle* h) {
    BoxCheck* c = find(h);
    if (c == nullptr) return;
    std::lock_guard<std::mutex> lk(c->mu);
    if (c->recording) violation(c->name, "record started twice without a stop");
    c->recording = true;
    c->have_real = false;
    c->next_notify = 0;
    // The lowest possible value lets the first block carry any stamp.
    c->last_stamp = INT64_MIN;
    c->fills_since_real = 0;
    c->gaps.clear();
    c->lost_calls.clear();
    ++c->record_starts;
}

void on_record_stop(KroHandle* h) {
    BoxCheck* c = find(h);
    if (c == nullptr) return;
    std::lock_guard<std::mutex> lk(c->mu);
    if (!c->recording) violation(c->name, "record stopped without a start");
    c->recording = false;
    ++c->record_stops;
}

int64_t check_loss_report(BoxCheck& c) {
    const char* text = kro_sdk_get_record_pkg_lost(c.handle);
    // A null report is parsed as empty text, which is no valid JSON and so ends in the violation
    // below. The deleter frees the tree on the early returns too.
    std::unique_ptr<cJSON, void (*)(cJSON*)> o(cJSON_Parse(text ? text : ""), cJSON_Delete);
    if (!o) {
        violation(c.name, std::string("loss report is not JSON: ") + (text ? text : "(null)"));
        return 0;
    }
    std::lock_guard<std::mutex> lk(c.mu);
    if (!c.have_real) return 0;  // nothing was recorded: "{}" or an old report
    const cJSON* all = cJSON_GetObjectItemCaseSensitive(o.get(), "allLost");
    const cJSON* detail = cJSON_GetObjectItemCaseSensitive(o.get(), "detail");
    if (!cJSON_IsNumber(all) || !cJSON_IsArray(detail)) {
        violation(c.name, std::string("loss report lacks allLost or detail: ") + text);
        return 0;
    }
    int64_t sum = 0;
    size_t i = 0;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, detail) {
        const int64_t nid = static_cast<int64_t>(cJSON_GetObjectItemCaseSensitive(e, "notifyId")->valuedouble);
        const int64_t cnt = static_cast<int64_t>(cJSON_GetObjectItemCaseSensitive(e, "lostCount")->valuedouble);
        sum += cnt;
        // Events and gaps are paired by position, so the report must list them in the order the
        // blocks showed them.
        if (i < c.gaps.size()) {
            if (c.gaps[i].first != nid || c.gaps[i].second != cnt)
                violation(c.name, fmt("loss report event %lld: notify id %lld count %lld, callbacks saw %lld", i, nid,
                                      cnt, c.gaps[i].first) +
                                      fmt(" count %lld", c.gaps[i].second));
        } else if (nid <= c.last_real_notify) {
            // Events beyond the booked gaps are accepted only after the last real block, where no
            // later packet came to reveal the loss: with last_real_notify 500, an event at 501
            // passes and one at 500 does not.
            violation(c.name, fmt("loss report event at notify id %lld (count %lld) that no block showed", nid, cnt));
        }
        ++i;
    }
    if (i < c.gaps.size())
        violation(c.name, fmt("loss report has %lld events, the blocks showed %lld discontinuities", i, c.gaps.size()));
    // Each call adds its sum again, so a report should be checked once per stop for
    // lost_in_reports to stay a true total.
    g_lost_in_reports += sum;
    if (static_cast<int64_t>(all->valuedouble) != sum)
        violation(c.name, fmt("allLost %lld is not the sum %lld of its events", static_cast<long long>(all->valuedouble),
                              sum));
    // Added up from the events; it differs from the report's own allLost only when the check above
    // has raised a violation.
    return sum;
}

}  // namespace soak
