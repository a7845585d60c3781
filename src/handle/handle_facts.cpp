/*
 * Keeps names and pipe descriptions under one lock and the statistics pointer under another, and
 * hands readers copies taken under that lock. A changed description is written to the pipe's
 * header before the name lock is released, so the two stay in step. The pinned head has no lock,
 * so pin_head must not run on two threads at once.
 */
#include "handle_facts.h"

#include "kro_process.h"
#include "mac_registry.h"
#include "record_stats.h"

HandleFacts::~HandleFacts() { pin_head(0); }

void HandleFacts::describe(const std::string& box_name, const DeviceDescription& box, const KroName& head_name,
                           const DeviceDescription& head) {
    std::lock_guard<std::mutex> lk(m_name_lock);
    m_head_name = head_name;
    m_box_name = box_name;
    m_head_desc = head;
    m_box_desc = box;
    store_on_pipe_locked("head", m_head_desc);
    store_on_pipe_locked("box", m_box_desc);
}

KroName HandleFacts::head_name() const {
    std::lock_guard<std::mutex> lk(m_name_lock);
    return m_head_name;
}

std::string HandleFacts::box_name() const {
    std::lock_guard<std::mutex> lk(m_name_lock);
    return m_box_name;
}

void HandleFacts::set_box_name(const std::string& name) {
    std::lock_guard<std::mutex> lk(m_name_lock);
    m_box_name = name;
}

DeviceDescription HandleFacts::box_description() const {
    std::lock_guard<std::mutex> lk(m_name_lock);
    return m_box_desc;
}

DeviceDescription HandleFacts::head_description() const {
    std::lock_guard<std::mutex> lk(m_name_lock);
    return m_head_desc;
}

void HandleFacts::set_head(const KroName& name, const DeviceDescription& head) {
    std::lock_guard<std::mutex> lk(m_name_lock);
    m_head_name = name;
    m_head_desc = head;
    store_on_pipe_locked("head", m_head_desc);
}

void HandleFacts::pin_head(KroMac head) {
    // A repeated call with the same head leaves its pin untouched. On a change the old head is
    // released before the new one is pinned.
    if (head == m_pinned_head) return;
    if (m_pinned_head != 0) KroProcess::get().macs().unpin(m_pinned_head);
    if (head != 0) KroProcess::get().macs().pin(head);
    m_pinned_head = head;
}

std::shared_ptr<RecordStats> HandleFacts::record_stats() const {
    std::lock_guard<std::mutex> lk(m_stats_lock);
    return m_record_stats;
}

void HandleFacts::set_record_stats(std::shared_ptr<RecordStats> stats) {
    std::lock_guard<std::mutex> lk(m_stats_lock);
    // Readers that took the old pointer keep those statistics alive; if nobody else holds them,
    // they are destroyed here with the lock held.
    m_record_stats = std::move(stats);
}

// The caller already holds m_name_lock, and std::mutex is not recursive, so it must not be taken
// again here.
void HandleFacts::store_on_pipe_locked(const std::string& key, const DeviceDescription& d) {
    m_pipe.set_infomation(key, DevicesInfo{d.mac, d.id, d.name});
}

bool HandleFacts::pipe_enabled() const { return m_pipe.get_notify_en(); }

void HandleFacts::pipe_send_data(const KroNotifyData& block, int64_t ori_time_stamp) {
    m_pipe.notify_data_block(ori_time_stamp, block);
}

void HandleFacts::pipe_send_stimulation() { m_pipe.notify_sws_trigger(); }
