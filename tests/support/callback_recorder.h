// The one recorder of the library's callbacks for all tests: every callback
// a test registers writes what it saw here, in arrival order, and the test
// waits for and reads it back. Uses only the public header, so the tests of
// the handle, of the exported functions and of the public library share it;
// the tests of the handle, which link the handle's library without the
// exported functions above it, define KRO_TEST_CALLS_HANDLE and the
// callbacks ask the handle itself.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KroSDK.h"
#ifdef KRO_TEST_CALLS_HANDLE
#include "boundary.h"
#include "kro_handle.h"
#endif

namespace kro_test {

// The two calls the callbacks make back into the library: the exported
// functions, or the handle's own with the same boundary around them.
#ifdef KRO_TEST_CALLS_HANDLE
inline int64_t acq_start_time_of(KroHandle* h) {
    return kro_boundary("kro_sdk_get_acq_start_time", int64_t{0}, [&] { return h->acq_start_time(); });
}
inline bool lost_fill_0(KroHandle* h, int64_t /*last_notify_id*/, int64_t lost, int64_t ms) {
    return kro_boundary("kro_sdk_lost_fill_0", false, [&] { return h->lost_fill_0(lost, ms); });
}
#else
inline int64_t acq_start_time_of(KroHandle* h) { return kro_sdk_get_acq_start_time(h); }
inline bool lost_fill_0(KroHandle* h, int64_t last_notify_id, int64_t lost, int64_t ms) {
    return kro_sdk_lost_fill_0(h, last_notify_id, lost, ms);
}
#endif

// One data block as the data callback saw it.
struct Block {
    KroHandle* handle = nullptr;
    int64_t time_stamp = 0, pkg_id = 0, notify_id = 0;
    int32_t eeg_ch = 0, eeg_count = 0, acc_ch = 0, acc_count = 0;
    std::vector<int32_t> eeg, acc;
    int64_t start_time_seen = 0;  // the acquisition start time asked inside the callback
};

// One callback call.
struct Event {
    std::string kind;  // "data", "trigger", "head_conn", "head_disconn", "box_conn", "box_disconn",
                       // "rec_start", "rec_stop", "timeout", "lost"
    KroHandle* handle = nullptr;
    int64_t a = 0, b = 0, c = 0;
    bool on_worker = true;     // not on the thread that last called reset()
    size_t blocks_before = 0;  // data blocks recorded before this call
};

// What the packet-loss callback does.
enum class LossAnswer { decline, fill };

class CallbackRecorder {
public:
    static CallbackRecorder& get() {
        static CallbackRecorder r;
        return r;
    }
    void reset() {
        std::lock_guard<std::mutex> lk(mu);
        events.clear();
        blocks.clear();
        log.clear();
        test_thread = std::this_thread::get_id();
        loss_answer = LossAnswer::decline;
        hook = nullptr;
    }
    void add(Event e) {
        {
            std::lock_guard<std::mutex> lk(mu);
            e.on_worker = std::this_thread::get_id() != test_thread;
            e.blocks_before = blocks.size();
            events.push_back(std::move(e));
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
    void add_log(std::string line) {
        {
            std::lock_guard<std::mutex> lk(mu);
            log.push_back(std::move(line));
        }
        cv.notify_all();
    }

    // Waits until pred() (called under the lock, may read the members)
    // holds; false on time-out.
    bool wait(const std::function<bool()>& pred, int timeout_ms) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), pred);
    }
    bool wait(const std::function<bool(const std::vector<Block>&, const std::vector<Event>&)>& pred,
              int timeout_ms) {
        return wait([&] { return pred(blocks, events); }, timeout_ms);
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
    bool wait_log(const std::string& text, int timeout_ms) {
        return wait(
            [&] {
                for (const auto& l : log)
                    if (l.find(text) != std::string::npos) return true;
                return false;
            },
            timeout_ms);
    }
    // The block with this notify id, once it has arrived.
    std::optional<Block> find_notify_id(int64_t id, int timeout_ms) {
        std::optional<Block> found;
        wait(
            [&] {
                for (const Block& x : blocks)
                    if (x.notify_id == id) {
                        found = x;
                        return true;
                    }
                return false;
            },
            timeout_ms);
        return found;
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
    // The calls other than data blocks (state changes, triggers, losses).
    std::vector<Event> state_events() {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<Event> out;
        for (const auto& e : events)
            if (e.kind != "data") out.push_back(e);
        return out;
    }
    std::vector<std::string> state_kinds() {
        std::vector<std::string> out;
        for (const auto& e : state_events()) out.push_back(e.kind);
        return out;
    }
    size_t state_count_locked() const {
        size_t n = 0;
        for (const auto& e : events) n += e.kind != "data" ? 1 : 0;
        return n;
    }
    std::vector<Block> all_blocks() {
        std::lock_guard<std::mutex> lk(mu);
        return blocks;
    }
    size_t block_count() {
        std::lock_guard<std::mutex> lk(mu);
        return blocks.size();
    }
    std::vector<std::string> log_lines() {
        std::lock_guard<std::mutex> lk(mu);
        return log;
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
    std::vector<Block> blocks;
    std::vector<std::string> log;
    std::thread::id test_thread;
    std::atomic<LossAnswer> loss_answer{LossAnswer::decline};
    // Run inside the data callback (after recording the block), e.g. to stop.
    std::function<void(KroHandle*, const KroNotifyData*)> hook;
};

// ---- the callbacks ----

inline void on_data(KroHandle* h, KroNotifyData* d) {
    Block b;
    b.handle = h;
    b.time_stamp = d->time_stamp;
    b.pkg_id = d->pkg_id;
    b.notify_id = d->notify_id;
    b.eeg_ch = d->eeg_ch_count;
    b.eeg_count = d->eeg_count;
    b.acc_ch = d->acc_ch_count;
    b.acc_count = d->acc_count;
    if (d->eeg != nullptr && d->eeg_count > 0 && d->eeg_ch_count > 0)
        b.eeg.assign(d->eeg, d->eeg + static_cast<size_t>(d->eeg_ch_count) * static_cast<size_t>(d->eeg_count));
    if (d->acc != nullptr && d->acc_count > 0 && d->acc_ch_count > 0)
        b.acc.assign(d->acc, d->acc + static_cast<size_t>(d->acc_ch_count) * static_cast<size_t>(d->acc_count));
    b.start_time_seen = acq_start_time_of(h);
    CallbackRecorder& r = CallbackRecorder::get();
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
    CallbackRecorder::get().add(Event{"trigger", h, ms, type, v});
}
inline void on_head_conn(KroHandle* h) { CallbackRecorder::get().add(Event{"head_conn", h}); }
inline void on_head_disconn(KroHandle* h) { CallbackRecorder::get().add(Event{"head_disconn", h}); }
inline void on_box_conn(KroHandle* h) { CallbackRecorder::get().add(Event{"box_conn", h}); }
inline void on_box_disconn(KroHandle* h) { CallbackRecorder::get().add(Event{"box_disconn", h}); }
inline void on_rec_start(KroHandle* h) {
    CallbackRecorder::get().add(Event{"rec_start", h, acq_start_time_of(h)});
}
inline void on_rec_stop(KroHandle* h) { CallbackRecorder::get().add(Event{"rec_stop", h}); }
inline void on_timeout(KroHandle* h, int64_t last) { CallbackRecorder::get().add(Event{"timeout", h, last}); }
inline bool on_lost(KroHandle* h, int64_t last_notify_id, int64_t lost, int64_t ms) {
    CallbackRecorder::get().add(Event{"lost", h, last_notify_id, lost, ms});
    if (CallbackRecorder::get().loss_answer.load() == LossAnswer::fill)
        return lost_fill_0(h, last_notify_id, lost, ms);
    return false;
}
inline void on_print(const char* text, size_t len) { CallbackRecorder::get().add_log(std::string(text, len)); }

// Sends log lines to the recorder while it lives.
struct PrintCapture {
    PrintCapture() { kro_sdk_set_print_func(&on_print); }
    ~PrintCapture() { kro_sdk_set_print_func(nullptr); }
};

}  // namespace kro_test
