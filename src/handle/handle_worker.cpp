#include "handle_worker.h"

#include <algorithm>
#include <exception>

#include "handle_facts.h"
#include "handle_link.h"
#include "handle_log.h"
#include "q5_protocol.h"
#include "record_stats.h"
#include "serial_ab.h"
#include "text_cmd.h"
#include "wq_time.h"

HandleWorker::HandleWorker(const HandleWorkerParts& parts)
    : m_self(parts.self),
      m_app_time(parts.app_time),
      m_box_mac(parts.box_mac),
      m_link(parts.link),
      m_callbacks(parts.callbacks),
      m_facts(parts.facts),
      m_channel(parts.channel),
      m_stream(parts.stream),
      m_detector(parts.detector) {}

void HandleWorker::run() {
    while (m_link.running.load()) {
        try {
            pass();
        } catch (const std::exception& e) {
            HLOG("serial_task", "%d %s\n\n", __LINE__, e.what());
            m_link.pause_ms(kReadRetryMs);
        }
    }
    HLOG("serial_task", "task end\n");
}

void HandleWorker::pass() {
    check_data_timeout();
    check_stop();
    uint8_t* chunk = m_stream.read_buffer();
    if (!ensure_open()) return;
    m_read_started_ms = get_cur_time_ms();
    const bool ask = box_info_due(m_read_started_ms);
    choose_read_model(ask);
    size_t count = 0;
    if (!read_chunk(chunk, ask, &count)) return;
    if (count == 0) {
        if (m_idle_reads) {
            m_link.idle_pause_ms(kIdlePauseMs);
        } else if (get_cur_time_ms() - m_read_started_ms < 1) {
            // A read that waited out its time-out has already paused the
            // loop; only one that came back empty at once needs a pause, so
            // that the thread never spins.
            m_link.pause_ms(1);
        }
        return;
    }
    // One clock reading for everything these bytes feed: the box's silence
    // watchdog, the link's proof, the statistics and the data time-out.
    m_arrived_ms = get_cur_time_ms();
    s_watchdog_feed_at(&m_link.box_silence_wdg, static_cast<uint32_t>(m_arrived_ms));
    if (!m_link.box_connected.load()) box_found();  // only this thread changes the state
    m_stream.feed(chunk, count, *this);
}

// Without an acquisition nothing on this handle is timed finer than the
// box's answers: the worker then takes what has arrived without waiting and
// sleeps between looks (woken at once by a start or by teardown), so an idle
// handle wakes a few times a second instead of at every read time-out. An
// acquisition, wanted or still being recorded, reads with the channel's own
// time-out, so data, the stop and the data time-out are seen at once; so
// does a link the box has not answered on yet, so that its first answer
// makes it connected at once.
void HandleWorker::choose_read_model(bool asking) {
    // The pass that asks for the description waits for the answer.
    const bool idle =
        !asking && !m_recording && !m_link.acquisition_wanted.load() && m_link.box_connected.load();
    if (idle == m_idle_reads) return;
    Timeout t = idle ? Timeout(Timeout::max(), 0, 0, Timeout::channelDefault().write_timeout_constant, 0)
                     : Timeout::channelDefault();
    m_channel.setTimeout(t);
    m_idle_reads = idle;
}

void HandleWorker::feed_chunk(const uint8_t* data, size_t count) {
    check_data_timeout();
    check_stop();
    count = std::min(count, Q5Stream::kReadSize);
    if (count == 0) return;
    m_arrived_ms = get_cur_time_ms();
    m_stream.feed(data, count, *this);
}

// The time-out reports the application-clock time of the last accepted
// packet (or of the start) on every repeat, not the time of the previous
// report.
void HandleWorker::check_data_timeout() {
    if (!s_watchdog_check(&m_link.data_timeout_wdg)) return;
    FuncKroRecorderTimeout cb = m_callbacks.data_timeout.load();
    if (cb == nullptr) return;
    const uint32_t tick = m_link.data_timeout_wdg.feed_tick;
    int64_t last_data_ms;
    if (m_timeout_repeat && tick == m_timeout_feed_tick)
        last_data_ms = m_timeout_last_data_ms;
    else
        last_data_ms = app_time() - static_cast<int64_t>(s_watchdog_get_time(&m_link.data_timeout_wdg));
    cb(m_self, last_data_ms);
    s_watchdog_feed(&m_link.data_timeout_wdg);
    m_timeout_feed_tick = m_link.data_timeout_wdg.feed_tick;
    m_timeout_last_data_ms = last_data_ms;
    m_timeout_repeat = true;
}

void HandleWorker::check_stop() {
    if (m_link.acquisition_wanted.load()) return;
    // Whatever happened before, the next start drops its first packet.
    m_drop_next_capture = true;
    if (!m_recording) return;
    if (const auto stats = m_facts.record_stats()) stats->end_record();
    FuncKroRecorderDisconnected cb = m_callbacks.record_stop.load();
    if (cb != nullptr) cb(m_self);
    m_recording = false;
}

namespace {

// Closed, so that the next attempt opens again and repeats the
// synchronisation; a channel that is already closed may say so.
void close_quietly(SerialAb& channel) {
    try {
        channel.close();
    } catch (const std::exception&) {
    }
}

}  // namespace

bool HandleWorker::ensure_open() {
    if (!m_channel_opened_by_handle && m_channel.isOpen()) return true;
    if (m_link_open) {
        // A command written from another thread failed and dropped the
        // connection since the last pass.
        end_link();
        return false;
    }
    m_same_link_since_pkg = false;
    if (m_channel_opened_by_handle) {
        m_channel_opened_by_handle = false;  // the constructor opened the channel
    } else {
        try {
            m_channel.open();
        } catch (const std::exception& e) {
            HLOG("serial_task", "%d %s\n\n", __LINE__, e.what());
            close_quietly(m_channel);
            m_link.pause_ms(kOpenRetryMs);
            return false;
        }
    }
    m_link_open = true;
    // From the open on the box has the silence time-out to show itself (an
    // endpoint that accepts and never speaks is closed and opened again, as
    // a box that went silent).
    s_watchdog_feed(&m_link.box_silence_wdg);
    s_watchdog_set_en(&m_link.box_silence_wdg, true);
    try {
        m_channel.write(at_cmd_sync_time(get_cur_time_ms_stamp()));
        if (m_link.acquisition_wanted.load()) {
            m_channel.write(kAtStartAcq);
            m_channel.write(kAtStartAcq);
        } else {
            m_channel.write(kAtStopAcq);
        }
    } catch (const std::exception& e) {
        HLOG("serial_task", "%d %s\n\n", __LINE__, e.what());
        end_link();
        return false;
    }
    return true;
}

void HandleWorker::box_found() {
    m_reopen.answered(m_arrived_ms);
    std::lock_guard<std::recursive_mutex> lk(m_link.conn_notify_lock);
    m_link.set_box_connected(true);
    FuncKroRecorderConnected cb = m_callbacks.box_conn.load();
    if (cb != nullptr) cb(m_self);
}

void HandleWorker::end_link() {
    close_quietly(m_channel);
    m_link_open = false;
    s_watchdog_set_en(&m_link.box_silence_wdg, false);
    box_lost();
    m_link.pause_ms(m_reopen.ended(get_cur_time_ms()));
}

bool HandleWorker::box_info_due(int64_t now) {
    if (m_box_info_asked && now - m_box_info_asked_ms <= kBoxInfoPeriodMs) return false;
    m_box_info_asked = true;
    m_box_info_asked_ms = now;
    return true;
}

bool HandleWorker::read_chunk(uint8_t* chunk, bool ask, size_t* count) {
    try {
        if (ask) m_channel.write(kAtBoxInfo);
        *count = m_channel.read(chunk, Q5Stream::kReadSize);
        if (*count == 0 && s_watchdog_check(&m_link.box_silence_wdg)) {
            m_channel.write(kAtUsbReinit);
            HLOG("serial_task", "tcp timeout\n");
            end_link();
            return false;
        }
    } catch (const std::exception& e) {
        HLOG("serial_task", "%d %s\n\n", __LINE__, e.what());
        end_link();
        return false;
    }
    return true;
}

void HandleWorker::box_lost() {
    std::lock_guard<std::recursive_mutex> lk(m_link.conn_notify_lock);
    if (!m_link.box_connected.load()) return;
    m_link.set_box_connected(false);
    FuncKroRecorderDisconnected cb = m_callbacks.box_disconn.load();
    if (cb != nullptr) cb(m_self);
}

void HandleWorker::on_text(const uint8_t* text, size_t count) {
    if (m_answer_text.size() > kTextKeep) m_answer_text.erase(0, m_answer_text.size() - kTextKeep);
    m_answer_text.append(reinterpret_cast<const char*>(text), count);
    // Kept answer lines are logged by the scan itself.
    const AtScanResult scan = at_answer_scan(m_answer_text);
    for (const AtBoxInfo& info : scan.box_infos) on_box_description(info);
    m_answer_text.erase(0, scan.consumed);
}

// A frame cuts off a partial answer before it (that text was the frame's own
// first bytes, or an answer the frame interrupted).
void HandleWorker::on_broken_frame() { m_answer_text.clear(); }

void HandleWorker::on_frame(const Q5FrameView& frame) {
    m_answer_text.clear();
    switch (frame.cmd) {
        case e_wq_msg_acq_pkg:
            if (m_link.acquisition_wanted.load()) on_capture(frame);
            break;
        case e_wq_box_msg_trig_msg:
            if (m_link.acquisition_wanted.load()) on_trigger(frame);
            break;
        case e_wq_box_msg_notify_conn:
            on_conn_notice(frame);
            break;
        default:
            break;
    }
}

void HandleWorker::on_trigger(const Q5FrameView& frame) {
    const std::vector<TriggerEvent> events =
        m_trig_cache.on_trigger_msg(frame.payload, frame.payload_len, m_link.acq_start_ms.load());
    for (const TriggerEvent& e : events) {
        FuncKroTriggerNotify cb = m_callbacks.trigger.load();
        if (cb != nullptr) cb(m_self, e.time_ms, e.trig_type, e.trig_v);
    }
}
