#include "record_session.h"

namespace kro_cli {

namespace {

// A slot is taken by claiming `session`, then published by setting `handle`;
// callbacks compare only `handle`, so a worker never dereferences another
// handle's session. A slot is cleared only after its handle's worker has
// ended (disconnect joins it).
struct SessionSlot {
    std::atomic<RecordSession*> session{nullptr};
    std::atomic<KroHandle*> handle{nullptr};
};
SessionSlot g_sessions[RecordSession::kMaxSessions];
// Set on the worker thread while the library's gap filler delivers zero
// blocks from inside on_lost, so that on_data can mark them.
thread_local bool t_filling = false;

}  // namespace

RecordSession::RecordSession(KroHandle* h, uint32_t data_timeout_ms, Doorbell* bell) : m_handle(h) {
    m_queue.set_doorbell(bell);
    for (size_t i = 0; i < kMaxSessions && !m_active && h != nullptr; ++i) {
        RecordSession* expected = nullptr;
        if (g_sessions[i].session.compare_exchange_strong(expected, this)) {
            m_active = true;
            m_slot = i;
            g_sessions[i].handle.store(h);
        }
    }
    if (!m_active) return;
    kro_sdk_register_data_notify(h, &on_data);
    kro_sdk_register_trigger_notify(h, &on_trigger);
    kro_sdk_set_pkg_lost_notify(h, &on_lost);
    kro_sdk_register_record_state_notify(h, &on_rec_start, &on_rec_stop);
    kro_sdk_set_data_timeout(h, data_timeout_ms, &on_timeout);
    kro_sdk_register_box_conn_notify(h, &on_box_conn, &on_box_disconn);
    kro_sdk_register_conn_notify(h, &on_head_conn, &on_head_disconn);
}

RecordSession::~RecordSession() {
    disconnect();
}

void RecordSession::disconnect() {
    if (m_handle == nullptr) return;
    if (m_active) {
        // The worker reads these at their next use; nothing new is queued
        // while the handle shuts down.
        kro_sdk_register_data_notify(m_handle, nullptr);
        kro_sdk_register_trigger_notify(m_handle, nullptr);
        kro_sdk_set_pkg_lost_notify(m_handle, nullptr);
    }
    kro_sdk_disconnect(m_handle);
    m_handle = nullptr;
    if (m_active) {
        // The worker has ended: no callback can look at the slot any more.
        g_sessions[m_slot].handle.store(nullptr);
        g_sessions[m_slot].session.store(nullptr);
    }
}

RecordSession* RecordSession::session_for(KroHandle* h) {
    if (h == nullptr) return nullptr;
    for (SessionSlot& slot : g_sessions) {
        if (slot.handle.load() == h) return slot.session.load();
    }
    return nullptr;
}

void RecordSession::state(StateEvent e) {
    if (e == StateEvent::head_connected) m_head_connected = true;
    if (e == StateEvent::head_disconnected) m_head_connected = false;
    m_queue.push(RecordEvent{e});
}

void RecordSession::on_data(KroHandle* h, KroNotifyData* d) {
    RecordSession* s = session_for(h);
    if (s == nullptr || d == nullptr) return;
    DataBlock b;
    b.notify_id = d->notify_id;
    b.time_stamp = d->time_stamp;
    b.pkg_id = d->pkg_id;
    b.filled = t_filling;
    b.eeg_ch = d->eeg_ch_count;
    b.eeg_n = d->eeg_count;
    b.acc_ch = d->acc_ch_count;
    b.acc_n = d->acc_count;
    if (d->eeg != nullptr && b.eeg_ch > 0 && b.eeg_n > 0)
        b.eeg.assign(d->eeg, d->eeg + static_cast<size_t>(b.eeg_ch) * static_cast<size_t>(b.eeg_n));
    if (d->acc != nullptr && b.acc_ch > 0 && b.acc_n > 0)
        b.acc.assign(d->acc, d->acc + static_cast<size_t>(b.acc_ch) * static_cast<size_t>(b.acc_n));
    s->m_queue.push(RecordEvent{std::move(b)});
}

void RecordSession::on_trigger(KroHandle* h, int64_t time_ms, int32_t type, uint32_t value) {
    if (RecordSession* s = session_for(h)) s->m_queue.push(RecordEvent{TriggerEvent{time_ms, type, value}});
}

bool RecordSession::on_lost(KroHandle* h, int64_t last_notify_id, int64_t pkg_lost, int64_t ms_lost) {
    RecordSession* s = session_for(h);
    if (s == nullptr) return false;
    s->m_queue.push(RecordEvent{LossEvent{last_notify_id, pkg_lost, ms_lost}});
    t_filling = true;
    const bool filled = kro_sdk_lost_fill_0(h, last_notify_id, pkg_lost, ms_lost);
    t_filling = false;
    return filled;
}

void RecordSession::on_head_conn(KroHandle* h) {
    if (RecordSession* s = session_for(h)) s->state(StateEvent::head_connected);
}
void RecordSession::on_head_disconn(KroHandle* h) {
    if (RecordSession* s = session_for(h)) s->state(StateEvent::head_disconnected);
}
void RecordSession::on_box_conn(KroHandle* h) {
    if (RecordSession* s = session_for(h)) s->state(StateEvent::box_connected);
}
void RecordSession::on_box_disconn(KroHandle* h) {
    if (RecordSession* s = session_for(h)) s->state(StateEvent::box_disconnected);
}
void RecordSession::on_rec_start(KroHandle* h) {
    if (RecordSession* s = session_for(h)) s->state(StateEvent::record_started);
}
void RecordSession::on_rec_stop(KroHandle* h) {
    if (RecordSession* s = session_for(h)) s->state(StateEvent::record_stopped);
}
void RecordSession::on_timeout(KroHandle* h, int64_t) {
    if (RecordSession* s = session_for(h)) s->state(StateEvent::data_timeout);
}

}  // namespace kro_cli
