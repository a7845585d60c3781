#include "box_stream.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <limits>

#include "handle_info.h"

namespace kro_cli {

BoxStream::BoxStream(BoxEntry box, KroHandle* h, uint32_t data_timeout_ms, Doorbell* bell)
    : m_box(std::move(box)), m_session(h, data_timeout_ms, bell) {}

bool BoxStream::head_ready() const {
    KroHandle* h = handle();
    return kro_sdk_get_record_conn_state(h) && kro_sdk_get_recoder_eeg_channel_count(h) > 0;
}

bool BoxStream::plan(std::string* why) {
    KroHandle* h = handle();
    const HandleDescription d = describe_handle(h);
    m_id.box_mac = d.box_mac;
    m_id.box_id = d.box_id;
    m_id.box_name = d.box_name;
    m_id.hub_name = d.hub_name;
    m_id.slot = d.slot;
    m_id.head_mac = d.head_mac;
    m_id.head_id = d.head_id;
    m_id.head_name = d.head_name;
    if (!make_layout(read_channel_params(h), &m_layout, why)) return false;
    m_specs.clear();
    m_specs.push_back(eeg_outlet_spec(m_id, m_layout));
    m_specs.push_back(marker_outlet_spec(m_id));
    if (m_layout.acc_channels > 0) m_specs.push_back(acc_outlet_spec(m_id, m_layout));
    return true;
}

bool BoxStream::open_outlets(std::string* why) {
    m_eeg = LslOutlet::create(m_specs[0], m_id, why);
    if (m_eeg) m_markers = LslOutlet::create(m_specs[1], m_id, why);
    if (m_markers && m_specs.size() > 2) m_acc = LslOutlet::create(m_specs[2], m_id, why);
    const bool ok = m_eeg && m_markers && (m_specs.size() <= 2 || m_acc);
    if (!ok) {
        m_eeg.reset();
        m_markers.reset();
        m_acc.reset();
        return false;
    }
    // What this box may publish from now on (see the header).
    const int64_t now = lsl_clock_ms();
    const double rate = static_cast<double>(m_layout.eeg_rate);
    const double pkgs_per_s = rate / m_layout.eeg_pkg_len;
    m_push_budget = RateBudget(rate * (1 + kRateMargin), kStartSlackS * rate, kPushBurstS * rate, now);
    m_time_budget = RateBudget(pkgs_per_s * (1 + kRateMargin), kStartSlackS * pkgs_per_s,
                               std::numeric_limits<double>::max(), now);
    return true;
}

bool BoxStream::start(std::string* why) {
    if (kro_sdk_start_acq(handle()) != e_kro_sdk_ok) {
        *why = kro_sdk_get_record_conn_state(handle()) ? "the box refused to start the acquisition"
                                                       : "the head disconnected";
        return false;
    }
    m_streaming = true;
    return true;
}

void BoxStream::stop() {
    if (m_streaming) kro_sdk_stop_acq(handle());
    m_streaming = false;
}

void BoxStream::push_marker(const std::string& text, double stamp_s) {
    if (m_markers) m_markers->push_marker(text, stamp_s);
}

void BoxStream::note_once(bool* noted, std::string text) {
    if (*noted) return;
    *noted = true;
    m_notes.push_back(std::move(text));
}

std::vector<std::string> BoxStream::take_notes() {
    std::vector<std::string> out;
    out.swap(m_notes);
    return out;
}

void BoxStream::on_block(const DataBlock& b, std::FILE* stamp_log) {
    if (!m_eeg || !block_fits(b, m_layout) || (m_next_notify >= 0 && b.notify_id < m_next_notify) ||
        (!b.filled && b.pkg_id == m_last_real_pkg)) {
        // Another head's shape, or a packet whose samples went out already.
        ++m_counts.blocks_ignored;
        if (b.notify_id >= m_next_notify) m_next_notify = b.notify_id + 1;
        return;
    }
    m_next_notify = b.notify_id + 1;
    if (b.filled) {
        ++m_pending_fill;
        return;
    }
    fill_gap(b, stamp_log);
    // The next gap is counted from this packet even when it is not pushed:
    // it arrived, only faster than the head's rate allows.
    m_last_real_pkg = b.pkg_id;
    m_last_real_stamp = b.time_stamp;
    if (m_push_budget.room(m_now_ms) < b.eeg_n) {
        m_counts.over_rate_samples += b.eeg_n;
        note_once(&m_noted_over_rate, "box " + m_box.mac + " sends faster than its head's rate (" +
                                          std::to_string(m_layout.eeg_rate) +
                                          " Hz): what goes beyond it is not published");
        return;
    }
    m_push_budget.take(b.eeg_n);
    m_time_budget.take(1);
    push_block(b, stamp_log);
}

// Before a real block: the packets missing since the previous one go out as
// NaN with a "lost N packets" marker on the first missing sample. Packet
// numbers count them exactly; the library's own count (its fill blocks,
// estimated from the time for long gaps) serves when the numbers start anew
// (the box restarted its stream). Either count is believed only as far as
// the time that passed holds it, and the NaN samples only as far as the
// push budget leaves room for the real block after them.
void BoxStream::fill_gap(const DataBlock& next, std::FILE* stamp_log) {
    int64_t claimed = m_pending_fill;
    if (m_last_real_pkg >= 0 && next.pkg_id > m_last_real_pkg) claimed = next.pkg_id - m_last_real_pkg - 1;
    m_pending_fill = 0;
    if (claimed <= 0 || m_last_real_pkg < 0) return;
    const int64_t lost = std::min(claimed, m_time_budget.room(m_now_ms));
    if (lost < claimed) {
        ++m_counts.implausible_gaps;
        note_once(&m_noted_implausible, "box " + m_box.mac +
                                            ": its packet numbers claim more lost packets than the time allows; "
                                            "losses are counted from the time");
    }
    if (lost <= 0) return;
    m_time_budget.take(lost);
    m_counts.lost_packets += lost;

    const int64_t pkg_len = m_layout.eeg_pkg_len;
    const int64_t max_fill = std::max<int64_t>(1, std::llround(kMaxFillS * m_layout.eeg_rate / pkg_len));
    const int64_t room = std::max<int64_t>(0, m_push_budget.room(m_now_ms) - next.eeg_n) / pkg_len;
    const int64_t fill = std::min({lost, max_fill, room});
    m_counts.unfilled_packets += lost - fill;
    const double ms_per_pkg = m_layout.ms_per_pkg();
    push_marker(loss_marker(lost), (static_cast<double>(m_last_real_stamp) + ms_per_pkg) / 1000.0);
    DataBlock gap;
    gap.filled = true;
    gap.eeg_ch = m_layout.eeg_channels;
    gap.eeg_n = m_layout.eeg_pkg_len;
    gap.acc_ch = m_layout.acc_channels;
    gap.acc_n = m_layout.acc_channels > 0 ? m_layout.acc_pkg_len : 0;
    for (int64_t k = 1; k <= fill; ++k) {
        gap.pkg_id = static_cast<int64_t>(static_cast<uint64_t>(m_last_real_pkg) + static_cast<uint64_t>(k));
        gap.notify_id = -1;
        gap.time_stamp = std::llround(static_cast<double>(m_last_real_stamp) + static_cast<double>(k) * ms_per_pkg);
        m_push_budget.take(gap.eeg_n);
        push_block(gap, stamp_log);
    }
}

void BoxStream::push_block(const DataBlock& b, std::FILE* stamp_log) {
    eeg_chunk(b, m_layout, &m_chunk);
    m_eeg->push(m_chunk);
    m_counts.samples += b.eeg_n;
    if (b.filled) m_counts.missing_samples += b.eeg_n;
    if (m_acc) {
        acc_chunk(b, m_layout, &m_chunk);
        m_acc->push(m_chunk);
    }
    if (stamp_log != nullptr)
        std::fprintf(stamp_log, "%s %" PRId64 " %" PRId64 " %d %d %" PRId64 " %.6f\n", m_id.box_mac.c_str(),
                     b.notify_id, b.pkg_id, b.filled ? 1 : 0, b.eeg_n, b.time_stamp,
                     static_cast<double>(b.time_stamp) / 1000.0);
}

void BoxStream::drain(std::FILE* stamp_log) {
    std::vector<RecordEvent> events = m_session.queue().wait_pop(0);
    m_now_ms = lsl_clock_ms();
    for (RecordEvent& e : events) {
        if (auto* b = std::get_if<DataBlock>(&e)) {
            if (!b->filled) m_no_data = false;
            on_block(*b, stamp_log);
        } else if (auto* t = std::get_if<TriggerEvent>(&e)) {
            ++m_counts.triggers;
            push_marker(trigger_marker(t->type, t->value), static_cast<double>(t->time_ms) / 1000.0);
        } else if (auto* l = std::get_if<LossEvent>(&e)) {
            // Counted where the gap is filled, from the packet numbers.
            (void)l;
        } else if (auto* s = std::get_if<StateEvent>(&e)) {
            switch (*s) {
                case StateEvent::head_connected: m_head_connected = true; break;
                case StateEvent::head_disconnected: m_head_connected = false; break;
                case StateEvent::box_connected: m_box_connected = true; break;
                case StateEvent::box_disconnected: m_box_connected = false; break;
                case StateEvent::data_timeout: m_no_data = true; break;
                case StateEvent::record_started:
                    // A new acquisition numbers its blocks from 0 again.
                    m_next_notify = -1;
                    m_last_real_pkg = -1;
                    m_pending_fill = 0;
                    break;
                case StateEvent::record_stopped: break;
            }
        }
    }
}

std::string BoxStream::status_line() const {
    const char* note = !m_box_connected    ? "  box lost, waiting for it"
                       : !m_head_connected ? "  head disconnected"
                       : m_no_data         ? "  no data"
                       : !m_eeg            ? "  waiting for the head"
                                           : "";
    std::string line = m_box.mac + "  sent " + std::to_string(m_counts.samples) + " samples  lost " +
                       std::to_string(m_counts.lost_packets) + " packets";
    if (m_counts.unfilled_packets > 0)
        line += " (" + std::to_string(m_counts.unfilled_packets) + " not sent as NaN)";
    line += m_eeg && m_eeg->has_consumers() ? "  consumers: yes" : "  consumers: none";
    // Events the queue from the library had to drop: their packets are in
    // "lost" as well (sent as NaN), but the cause is here, not the radio.
    const int64_t dropped = m_session.dropped_events();
    if (dropped > 0) line += "  dropped " + std::to_string(dropped) + " events (kro fell behind)";
    if (m_counts.over_rate_samples > 0)
        line += "  dropped " + std::to_string(m_counts.over_rate_samples) + " samples over the head's rate";
    if (m_counts.implausible_gaps > 0)
        line += "  " + std::to_string(m_counts.implausible_gaps) + " gaps with implausible packet numbers";
    return line + note;
}

}  // namespace kro_cli
