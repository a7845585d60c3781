#include "handle_worker.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "handle_log.h"
#include "kro_handle.h"
#include "record_stats.h"
#include "q5_protocol.h"
#include "text_cmd.h"
#include "wq_time.h"

void KroHandleCpp::serial_task(KroHandleCpp* handle) {
    HandleWorker worker(*handle);
    worker.run();
}

HandleWorker::HandleWorker(KroHandleCpp& handle) : h(handle) {}

void HandleWorker::run() {
    while (h.running()) {
        try {
            pass();
        } catch (const std::exception& e) {
            HLOG("serial_task", "%d %s\n\n", __LINE__, e.what());
            h.pause_ms(kReadRetryMs);
        }
    }
    HLOG("serial_task", "task end\n");
}

void HandleWorker::pass() {
    check_data_timeout();
    check_stop();
    uint8_t* chunk = h.framer->begin_chunk();
    if (!ensure_open()) return;
    read_started_ms = get_cur_time_ms();
    const bool ask = box_info_due(read_started_ms);
    choose_read_model(ask);
    size_t count = 0;
    if (!read_chunk(chunk, ask, &count)) return;
    if (count == 0) {
        if (idle_reads) {
            h.idle_pause_ms(kIdlePauseMs);
        } else if (get_cur_time_ms() - read_started_ms < 1) {
            // A read that waited out its time-out has already paused the
            // loop; only one that came back empty at once needs a pause, so
            // that the thread never spins.
            h.pause_ms(1);
        }
        return;
    }
    s_watchdog_feed(&h.heartbeat_wdg);
    take_chunk(chunk, count);
}

// Without an acquisition nothing on this handle is timed finer than the
// box's answers: the worker then takes what has arrived without waiting and
// sleeps between looks (woken at once by a start or by teardown), so an idle
// handle wakes a few times a second instead of at every read time-out. An
// acquisition, wanted or still being recorded, reads with the channel's own
// time-out, so data, the stop and the data time-out are seen at once.
void HandleWorker::choose_read_model(bool asking) {
    // The pass that asks for the description waits for the answer.
    const bool idle = !asking && !last_acq_state && !h.need_cur_record_state.load();
    if (idle == idle_reads) return;
    Timeout t = idle ? Timeout(Timeout::max(), 0, 0, Timeout::channelDefault().write_timeout_constant, 0)
                     : Timeout::channelDefault();
    h.serial.setTimeout(t);
    idle_reads = idle;
}

void HandleWorker::feed_chunk(const uint8_t* data, size_t count) {
    check_data_timeout();
    check_stop();
    uint8_t* chunk = h.framer->begin_chunk();
    count = std::min(count, static_cast<size_t>(HandleFramer::kBufferSize));
    if (count == 0) return;
    std::memcpy(chunk, data, count);
    take_chunk(chunk, count);
}

void HandleWorker::take_chunk(const uint8_t* chunk, size_t count) {
    h.framer->commit_chunk(count);
    process_chunk(chunk, count);
}

// The time-out reports the application-clock time of the last accepted
// packet (or of the start) on every repeat, not the time of the previous
// report.
void HandleWorker::check_data_timeout() {
    if (!s_watchdog_check(&h.record_wdg)) return;
    FuncKroRecorderTimeout cb = h.record_timeout.load();
    if (cb == nullptr) return;
    const uint32_t tick = h.record_wdg.feed_tick;
    int64_t last_data_ms;
    if (timeout_repeat && tick == timeout_feed_tick)
        last_data_ms = timeout_last_data_ms;
    else
        last_data_ms = h.app_time() - static_cast<int64_t>(s_watchdog_get_time(&h.record_wdg));
    cb(&h, last_data_ms);
    s_watchdog_feed(&h.record_wdg);
    timeout_feed_tick = h.record_wdg.feed_tick;
    timeout_last_data_ms = last_data_ms;
    timeout_repeat = true;
}

void HandleWorker::check_stop() {
    if (h.need_cur_record_state.load()) return;
    // Whatever happened before, the next start drops its first packet.
    bfirst_pkg = true;
    if (!last_acq_state) return;
    if (const auto stats = h.record_stats_ref()) stats->end_record();
    FuncKroRecorderDisconnected cb = h.func_stop_res.load();
    if (cb != nullptr) cb(&h);
    last_acq_state = false;
}

bool HandleWorker::ensure_open() {
    if (first_entry || !h.serial.isOpen()) {
        same_link_since_pkg = false;
        try {
            if (first_entry)
                first_entry = false;  // the constructor opened the channel
            else
                h.serial.open();
            h.serial.write(at_cmd_sync_time(get_cur_time_ms_stamp()));
            if (h.need_cur_record_state.load()) {
                h.serial.write(kAtStartAcq);
                h.serial.write(kAtStartAcq);
            } else {
                h.serial.write(kAtStopAcq);
            }
        } catch (const std::exception& e) {
            HLOG("serial_task", "%d %s\n\n", __LINE__, e.what());
            // Closed, so that the next attempt opens again and repeats the
            // synchronisation instead of declaring an unsynchronised box.
            try {
                h.serial.close();
            } catch (const std::exception&) {
            }
            h.pause_ms(kOpenRetryMs);
            return false;
        }
    }
    if (!h.box_conn_state.load()) {  // only this thread changes the state
        std::lock_guard<std::recursive_mutex> lk(h.conn_notify_lock);
        h.box_conn_state = true;
        s_watchdog_feed(&h.heartbeat_wdg);
        s_watchdog_set_en(&h.heartbeat_wdg, true);
        FuncKroRecorderConnected cb = h.box_func_conn.load();
        if (cb != nullptr) cb(&h);
    }
    return true;
}

bool HandleWorker::box_info_due(int64_t now) {
    if (box_info_asked && now - last_run_ms <= kBoxInfoPeriodMs) return false;
    box_info_asked = true;
    last_run_ms = now;
    return true;
}

bool HandleWorker::read_chunk(uint8_t* chunk, bool ask, size_t* count) {
    try {
        if (ask) h.serial.write(kAtBoxInfo);
        *count = h.serial.read(chunk, static_cast<size_t>(HandleFramer::kBufferSize));
        if (*count == 0 && s_watchdog_check(&h.heartbeat_wdg)) {
            h.serial.write(kAtUsbReinit);
            s_watchdog_feed(&h.heartbeat_wdg);
            h.serial.close();
            box_lost();
            h.pause_ms(kReadRetryMs);
            HLOG("serial_task", "tcp timeout\n");
            return false;
        }
    } catch (const std::exception& e) {
        try {
            h.serial.close();
        } catch (const std::exception&) {
        }
        box_lost();
        HLOG("serial_task", "%d %s\n\n", __LINE__, e.what());
        h.pause_ms(kReadRetryMs);
        return false;
    }
    return true;
}

void HandleWorker::box_lost() {
    std::lock_guard<std::recursive_mutex> lk(h.conn_notify_lock);
    if (!h.box_conn_state.load()) return;
    h.box_conn_state = false;
    s_watchdog_set_en(&h.heartbeat_wdg, false);
    FuncKroRecorderDisconnected cb = h.box_func_disconn.load();
    if (cb != nullptr) cb(&h);
}

void HandleWorker::scan_text(const uint8_t* text, size_t count) {
    if (at_text.size() > kTextKeep) at_text.erase(0, at_text.size() - kTextKeep);
    at_text.append(reinterpret_cast<const char*>(text), count);
    // Kept answer lines are logged by the scan itself.
    const AtScanResult scan = at_answer_scan(at_text);
    for (const AtBoxInfo& info : scan.box_infos) on_box_description(info);
    at_text.erase(0, scan.consumed);
}

// Text and frames are handled in the order they arrived: the text before a
// frame is scanned before the frame is dispatched, and the text behind it
// after. A partial answer that a frame interrupts is dropped.
void HandleWorker::process_chunk(const uint8_t* chunk, size_t count) {
    size_t pos = 0;
    int32_t frame_len = 0;
    while (const uint8_t* frame = h.framer->next_frame(&frame_len)) {
        const size_t end = count - std::min(count, h.framer->unconsumed());
        const size_t flen = frame_len > 0 ? static_cast<size_t>(frame_len) : 0;
        const size_t start = end >= flen ? end - flen : 0;  // 0: it began in an earlier chunk
        if (start > pos) scan_text(chunk + pos, start - pos);
        at_text.clear();
        pos = std::max(pos, end);

        Q5FrameView view;
        if (!q5_frame_check(frame, frame_len) || !q5_frame_view(frame, frame_len, &view)) continue;
        dispatch(view);
    }
    if (count > pos) scan_text(chunk + pos, count - pos);
}

void HandleWorker::dispatch(const Q5FrameView& frame) {
    switch (frame.cmd) {
        case e_wq_msg_acq_pkg:
            if (h.need_cur_record_state.load()) on_capture(frame);
            break;
        case e_wq_box_msg_trig_msg:
            if (h.need_cur_record_state.load()) on_trigger(frame);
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
        trig_cache.on_trigger_msg(frame.payload, frame.payload_len, h.start_acq_ms_stamp.load());
    for (const TriggerEvent& e : events) {
        FuncKroTriggerNotify cb = h.trig_notify.load();
        if (cb != nullptr) cb(&h, e.time_ms, e.trig_type, e.trig_v);
    }
}
