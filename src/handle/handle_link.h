// The two records a handle owns and its worker borrows: the callbacks the
// application registered, and the state of the link to the box and head.
// The worker sees its handle only through these (and HandleFacts); the
// handle's own operations write the same records from application threads.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "KroSDK.h"
#include "s_watchdog.h"

// Registration writes a pointer (any thread); the worker reads each pointer
// once per use, so a callback may be switched off at any moment. Null means
// the notification is off.
struct HandleCallbacks {
    std::atomic<FuncKroDataNotify> data{nullptr};
    std::atomic<FuncKroTriggerNotify> trigger{nullptr};
    std::atomic<FuncKroRecorderConnected> head_conn{nullptr};
    std::atomic<FuncKroRecorderDisconnected> head_disconn{nullptr};
    std::atomic<FuncKroRecorderConnected> box_conn{nullptr};
    std::atomic<FuncKroRecorderDisconnected> box_disconn{nullptr};
    std::atomic<FuncKroRecorderConnected> record_start{nullptr};
    std::atomic<FuncKroRecorderDisconnected> record_stop{nullptr};
    std::atomic<FuncKroRecorderTimeout> data_timeout{nullptr};
    std::atomic<FuncKroRecorderPkgLost> pkg_lost{nullptr};
};

// Flags and values shared by the worker and the application's threads. Only
// the worker moves the connection states, the head and the acquisition
// bookkeeping; the application moves acquisition_wanted and the data
// time-out watchdog; the handle's construction and teardown move running.
struct HandleLinkState {
    static constexpr uint32_t kBoxSilenceMs = 15000;

    std::atomic<bool> running{false};             // the worker runs passes while true
    std::atomic<bool> box_connected{false};       // the box has answered on the open channel
    std::atomic<bool> head_connected{false};      // the head is connected to the box
    std::atomic<bool> acquisition_wanted{false};  // set by start, cleared by stop
    std::atomic<uint64_t> head_mac{0};            // head encoding; 0 without head
    std::atomic<int32_t> head_type{0};            // recorder type code; 0 unknown
    std::atomic<int64_t> next_notify_id{0};       // notify id of the next data block
    std::atomic<int64_t> acq_start_ms{0};         // stamp of the acquisition's first block
    SWatchDog box_silence_wdg = s_watchdog_creat(false, kBoxSilenceMs);
    SWatchDog data_timeout_wdg = s_watchdog_creat(false, kBoxSilenceMs);
    // Header fields of the last block delivered (worker thread; the gap
    // filler reads it inside the packet-loss callback). Its sample pointers
    // are never valid.
    KroNotifyData last_block{};
    // Held while a connection state changes and its callback runs, and while
    // a connection registration stores its pointers and reports the state.
    // Recursive: a callback may register again.
    std::recursive_mutex conn_notify_lock;

    // Sleeps up to `ms`, returning early (false) when the worker is stopping.
    bool pause_ms(uint32_t ms);
    // The same, returning early also when an acquisition is wanted.
    void idle_pause_ms(uint32_t ms);
    // Ends a pause at once (a start, or teardown after clearing running).
    void wake();
    // Sets box_connected and wakes whoever waits for it.
    void set_box_connected(bool connected);
    // Waits until the box is connected or `ms` have passed; true when it is.
    bool wait_box_connected(uint32_t ms);

private:
    std::mutex m_wake_lock;
    std::condition_variable m_wake_cv;   // pauses of the worker
    std::condition_variable m_state_cv;  // waits for the box's first state
};
