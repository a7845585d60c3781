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
#include "callback_recorder.h"
#include "discovery.h"
#include "kro_handle.h"
#include "port_info.h"
#include "sim_ports.h"
#include "wq_log.h"
#include "wq_time.h"

namespace ht {

using Recorder = kro_test::CallbackRecorder;
using kro_test::Block;
using kro_test::Event;
using kro_test::LossAnswer;
using kro_test::on_box_conn;
using kro_test::on_box_disconn;
using kro_test::on_data;
using kro_test::on_head_conn;
using kro_test::on_head_disconn;
using kro_test::on_lost;
using kro_test::on_rec_start;
using kro_test::on_rec_stop;
using kro_test::on_timeout;
using kro_test::on_trigger;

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
