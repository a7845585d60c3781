// The callbacks of one recording and the handle they belong to. The
// library's callbacks carry no user pointer, only the handle: a bounded
// process-wide table (kMaxSessions) finds the session of a handle. The
// callbacks copy what they get into the session's event queue and return at
// once (they run on the handle's worker thread, which must not wait on the
// main thread).
#pragma once
#include <atomic>

#include "KroSDK.h"
#include "record_events.h"

namespace kro_cli {

class RecordSession {
public:
    // Sessions active at once in one process (one per open handle).
    static constexpr size_t kMaxSessions = 64;

    // Takes over the handle. data_timeout_ms: silence after which a
    // data_timeout event is queued. bell: rung on every queued event.
    RecordSession(KroHandle* h, uint32_t data_timeout_ms, Doorbell* bell = nullptr);
    // Disconnects (which ends the worker thread, so no callback can still
    // be running) before the session goes away.
    ~RecordSession();
    void disconnect();
    KroHandle* handle() const { return m_handle; }
    RecordSession(const RecordSession&) = delete;
    RecordSession& operator=(const RecordSession&) = delete;

    // False when kMaxSessions sessions are active in this process already.
    bool active() const { return m_active; }
    EventQueue& queue() { return m_queue; }
    int64_t dropped_events() const { return m_queue.dropped(); }
    bool head_connected() const { return m_head_connected.load(); }

private:
    static RecordSession* session_for(KroHandle* h);
    static void on_data(KroHandle* h, KroNotifyData* d);
    static void on_trigger(KroHandle* h, int64_t time_ms, int32_t type, uint32_t value);
    static bool on_lost(KroHandle* h, int64_t last_notify_id, int64_t pkg_lost, int64_t ms_lost);
    static void on_head_conn(KroHandle* h);
    static void on_head_disconn(KroHandle* h);
    static void on_box_conn(KroHandle* h);
    static void on_box_disconn(KroHandle* h);
    static void on_rec_start(KroHandle* h);
    static void on_rec_stop(KroHandle* h);
    static void on_timeout(KroHandle* h, int64_t last_data_ms);
    void state(StateEvent e);

    KroHandle* m_handle;
    bool m_active = false;
    size_t m_slot = 0;
    EventQueue m_queue;
    std::atomic<bool> m_head_connected{false};
};

}  // namespace kro_cli
