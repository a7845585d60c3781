// Fixture of the exported-interface tests: simulated boxes in the local port
// listing, and recorders for the C callbacks. The tests themselves call only
// kro_ functions.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "KroSDK.h"
#include "box_sim.h"
#include "sim_ports.h"

namespace api_test {

// Local boxes as the application sees them (no hub listener involved).
inline std::vector<KroDevice> enum_local() {
    KroName sel{};
    std::strcpy(sel.str, "pc_usb_default");
    std::vector<KroDevice> out;
    for (const KroDevice* d = kro_sdk_enum_in_hub(sel); d != nullptr && d->mac != 0; ++d) out.push_back(*d);
    return out;
}

struct Block {
    int64_t time_stamp = 0, pkg_id = 0, notify_id = 0;
    std::vector<int32_t> eeg, acc;
};

// Everything the callbacks saw.
class Seen {
public:
    static Seen& get() {
        static Seen s;
        return s;
    }
    void reset() {
        std::lock_guard<std::mutex> lk(mu);
        blocks.clear();
        events.clear();
        log.clear();
    }
    void event(const std::string& e) {
        {
            std::lock_guard<std::mutex> lk(mu);
            events.push_back(e);
        }
        cv.notify_all();
    }
    bool wait(const std::function<bool()>& pred, int timeout_ms) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), pred);
    }
    size_t count_locked(const std::string& e) const {
        size_t n = 0;
        for (const auto& x : events) n += x == e ? 1 : 0;
        return n;
    }
    bool wait_event(const std::string& e, size_t n, int timeout_ms) {
        return wait([&] { return count_locked(e) >= n; }, timeout_ms);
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
    std::vector<Block> all_blocks() {
        std::lock_guard<std::mutex> lk(mu);
        return blocks;
    }
    std::vector<std::string> all_events() {
        std::lock_guard<std::mutex> lk(mu);
        return events;
    }
    std::vector<std::string> log_lines() {
        std::lock_guard<std::mutex> lk(mu);
        return log;
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<Block> blocks;
    std::vector<std::string> events;
    std::vector<std::string> log;
};

inline void on_data(KroHandle*, KroNotifyData* d) {
    Block b;
    b.time_stamp = d->time_stamp;
    b.pkg_id = d->pkg_id;
    b.notify_id = d->notify_id;
    if (d->eeg) b.eeg.assign(d->eeg, d->eeg + static_cast<size_t>(d->eeg_ch_count) * d->eeg_count);
    if (d->acc) b.acc.assign(d->acc, d->acc + static_cast<size_t>(d->acc_ch_count) * d->acc_count);
    Seen& s = Seen::get();
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.blocks.push_back(std::move(b));
    }
    s.cv.notify_all();
}
inline void on_head_conn(KroHandle*) { Seen::get().event("head_conn"); }
inline void on_head_disconn(KroHandle*) { Seen::get().event("head_disconn"); }
inline void on_box_conn(KroHandle*) { Seen::get().event("box_conn"); }
inline void on_box_disconn(KroHandle*) { Seen::get().event("box_disconn"); }
inline void on_rec_start(KroHandle*) { Seen::get().event("rec_start"); }
inline void on_rec_stop(KroHandle*) { Seen::get().event("rec_stop"); }
inline void on_print(const char* text, size_t len) {
    Seen& s = Seen::get();
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.log.emplace_back(text, len);
    }
    s.cv.notify_all();
}

// Sends log lines to the recorder while it lives.
struct PrintCapture {
    PrintCapture() { kro_sdk_set_print_func(&on_print); }
    ~PrintCapture() { kro_sdk_set_print_func(nullptr); }
};

}  // namespace api_test
