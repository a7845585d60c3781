// Test harness for the handle: a simulated box on a pseudo-terminal that
// discovery finds in the local port listing, a handle on it, and a recorder
// that every handle callback writes into.
#pragma once
#include "log_capture.h"
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KroSDK.h"
#include "box_sim.h"
#include "discovery.h"
#include "kro_handle.h"
#include "port_info.h"
#include "sim_ports.h"
#include "wq_log.h"
#include "wq_time.h"

namespace ht {

// One callback call.
struct Event {
    std::string kind;  // "data", "trigger", "head_conn", "head_disconn", "box_conn", "box_disconn",
                       // "rec_start", "rec_stop", "timeout", "lost"
    KroHandle* handle = nullptr;
    int64_t a = 0, b = 0, c = 0;
    bool on_worker = true;  // not on the test's own thread
};

struct Block {
    int64_t time_stamp = 0, pkg_id = 0, notify_id = 0;
    int32_t eeg_ch = 0, eeg_count = 0, acc_ch = 0, acc_count = 0;
    std::vector<int32_t> eeg, acc;
    int64_t start_time_seen = 0;  // kro_sdk_get_acq_start_time inside the callback
};

// What the packet-loss callback does.
enum class LossAnswer { decline, fill };

class Recorder {
public:
    static Recorder& get() {
        static Recorder r;
        return r;
    }
    void reset() {
        std::lock_guard<std::mutex> lk(mu);
        events.clear();
        blocks.clear();
        test_thread = std::this_thread::get_id();
        loss_answer = LossAnswer::decline;
        hook = nullptr;
    }
    void add(Event e) {
        {
            std::lock_guard<std::mutex> lk(mu);
            e.on_worker = std::this_thread::get_id() != test_thread;
            events.push_back(e);
        }
        cv.notify_all();
    }
    void add_block(Block b) {
        {
            std::lock_guard<std::mutex> lk(mu);
            blocks.push_back(std::move(b));
        }
        cv.notify_all();
    }
    // Waits until pred() (called under the lock) holds; false on time-out.
    bool wait(const std::function<bool()>& pred, int timeout_ms) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), pred);
    }
    size_t count_locked(const std::string& kind) const {
        size_t n = 0;
        for (const auto& e : events) n += e.kind == kind ? 1 : 0;
        return n;
    }
    size_t count(const std::string& kind) {
        std::lock_guard<std::mutex> lk(mu);
        return count_locked(kind);
    }
    bool wait_count(const std::string& kind, size_t n, int timeout_ms) {
        return wait([&] { return count_locked(kind) >= n; }, timeout_ms);
    }
    bool wait_blocks(size_t n, int timeout_ms) {
        return wait([&] { return blocks.size() >= n; }, timeout_ms);
    }
    std::vector<Event> all_events() {
        std::lock_guard<std::mutex> lk(mu);
        return events;
    }
    std::vector<std::string> kinds() {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.kind);
        return out;
    }
    std::vector<Block> all_blocks() {
        std::lock_guard<std::mutex> lk(mu);
        return blocks;
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
    std::vector<Block> blocks;
    std::thread::id test_thread;
    std::atomic<LossAnswer> loss_answer{LossAnswer::decline};
    // Run inside the data callback (after recording the block), e.g. to stop.
    std::function<void(KroHandle*, const KroNotifyData*)> hook;
};

inline void on_data(KroHandle* h, KroNotifyData* d) {
    Block b;
    b.time_stamp = d->time_stamp;
    b.pkg_id = d->pkg_id;
    b.notify_id = d->notify_id;
    b.eeg_ch = d->eeg_ch_count;
    b.eeg_count = d->eeg_count;
    b.acc_ch = d->acc_ch_count;
    b.acc_count = d->acc_count;
    if (d->eeg != nullptr) b.eeg.assign(d->eeg, d->eeg + static_cast<size_t>(d->eeg_ch_count) * d->eeg_count);
    if (d->acc != nullptr) b.acc.assign(d->acc, d->acc + static_cast<size_t>(d->acc_ch_count) * d->acc_count);
    b.start_time_seen = h->acq_start_time();
    Recorder& r = Recorder::get();
    r.add_block(std::move(b));
    r.add(Event{"data", h, d->notify_id, d->pkg_id, d->time_stamp});
    std::function<void(KroHandle*, const KroNotifyData*)> hook;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        hook = r.hook;
    }
    if (hook) hook(h, d);
}
inline void on_trigger(KroHandle* h, int64_t ms, int32_t type, uint32_t v) {
    Recorder::get().add(Event{"trigger", h, ms, type, v});
}
inline void on_head_conn(KroHandle* h) { Recorder::get().add(Event{"head_conn", h}); }
inline void on_head_disconn(KroHandle* h) { Recorder::get().add(Event{"head_disconn", h}); }
inline void on_box_conn(KroHandle* h) { Recorder::get().add(Event{"box_conn", h}); }
inline void on_box_disconn(KroHandle* h) { Recorder::get().add(Event{"box_disconn", h}); }
inline void on_rec_start(KroHandle* h) { Recorder::get().add(Event{"rec_start", h, h->acq_start_time()}); }
inline void on_rec_stop(KroHandle* h) { Recorder::get().add(Event{"rec_stop", h}); }
inline void on_timeout(KroHandle* h, int64_t last) { Recorder::get().add(Event{"timeout", h, last}); }
inline bool on_lost(KroHandle* h, int64_t last_notify_id, int64_t lost, int64_t ms) {
    Recorder::get().add(Event{"lost", h, last_notify_id, lost, ms});
    if (Recorder::get().loss_answer.load() == LossAnswer::fill) return h->lost_fill_0(lost, ms);
    return false;
}

// Application clock of the tests: the wall clock shifted by a settable amount.
inline std::atomic<int64_t>& clock_shift() {
    static std::atomic<int64_t> s{0};
    return s;
}
inline int64_t test_clock() { return get_cur_time_ms_stamp() + clock_shift().load(); }

using LogLines = LogCapture;  // collects the log lines written while it lives

// A simulated box, found by discovery, and (after open()) a handle on it with
// every callback registered to the recorder.
class Harness {
public:
    explicit Harness(kro_sim::BoxConfig cfg = {}) : box(cfg), listing({&box}) {
        Recorder::get().reset();
        clock_shift() = 0;
        update_all_devices(kLocalPortsSelector, false);
        box.clear_commands();  // the box records what the handle sends from here on
    }
    ~Harness() { close(); }

    KroHandleCpp* open(FuncKroGetTime clock = &test_clock, bool register_all = true) {
        handle = std::make_unique<KroHandleCpp>(box.box_mac_value(), clock);
        if (register_all) {
            handle->register_data_notify(&on_data);
            handle->register_trigger_notify(&on_trigger);
            handle->register_record_notify(&on_rec_start, &on_rec_stop);
            handle->register_pkg_lost_notify(&on_lost);
        }
        return handle.get();
    }
    // Waits for the worker's first pass (box connected).
    bool wait_box_connected(int timeout_ms = 3000) {
        const int64_t end = get_cur_time_ms() + timeout_ms;
        while (!handle->box_connected()) {
            if (get_cur_time_ms() > end) return false;
            wq_sleep_ms(2);
        }
        return true;
    }
    // Waits until the handle follows the head state of the box description.
    bool wait_head_connected(bool want, int timeout_ms = 3000) {
        const int64_t end = get_cur_time_ms() + timeout_ms;
        while (handle->head_connected() != want) {
            if (get_cur_time_ms() > end) return false;
            wq_sleep_ms(2);
        }
        return true;
    }
    void close() { handle.reset(); }

    kro_sim::BoxSim box;
    kro_sim::SimPorts listing;
    std::unique_ptr<KroHandleCpp> handle;
};

}  // namespace ht
