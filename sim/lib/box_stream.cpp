// Frame side of the simulated box: the capture stream, the device clock,
// trigger and connection messages, and damaged frames on request.
#include <algorithm>
#include <cmath>

#include "box_logic.h"
#include "frame_builder.h"
#include "sim_packet.h"

namespace kro_sim {

namespace {

// A box falling further behind than this (a stalled host thread) loses the
// oldest packets instead of bursting them all, as its buffer would overflow.
constexpr int64_t k_max_backlog = 50;
// Cap on the wait next_due_ms() reports. A transport that sleeps by it picks up a change made from
// another thread, such as a newly scheduled trigger, after at most this long.
constexpr int k_idle_tick_ms = 50;
// Pause between the two writes of a split frame: long enough for the PC to
// read the first part on its own.
constexpr int k_split_pause_ms = 3;

}  // namespace

HeadShape BoxLogic::shape_locked() const {
    if (m_cfg.shape_override.valid()) return m_cfg.shape_override;
    HeadShape s = head_shape_for(m_cfg.head_type);
    // A head type without a usable table row still yields a shape to stream, so callers get the
    // fallback instead of an invalid one.
    return s.valid() ? s : fallback_head_shape();
}

HeadShape BoxLogic::shape() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return shape_locked();
}

// With clock_ppm = 100 the rate is 1.0001, so 10000 ms on the PC are 10001 ms on the device.
// Device time is PC time multiplied by this rate; going back to PC time divides by it.
double BoxLogic::clock_rate_locked() const { return 1.0 + m_cfg.clock_ppm * 1e-6; }

int64_t BoxLogic::device_ms_locked(int64_t now_ms) const {
    return m_dev_base + std::llround(static_cast<double>(now_ms - m_steady_base) * clock_rate_locked());
}

// Follows the clock when the PC sets it again during a stream, as a box's
// stamps do.
int64_t BoxLogic::stream_device_base_locked() const {
    // Recomputed from the current clock bases at every call instead of being stored at the start,
    // which is what lets stamps move when m_dev_base changes. m_acq_start_device, in contrast, is
    // a snapshot taken in start_stream().
    return m_dev_base +
           std::llround(static_cast<double>(m_stream_start_steady - m_steady_base) * clock_rate_locked());
}

int64_t BoxLogic::sample_device_ms_locked(int64_t index) const {
    const HeadShape sh = shape_locked();
    const int rate = sh.eeg_rate_hz > 0 ? sh.eeg_rate_hz : 500;
    return stream_device_base_locked() + std::llround(static_cast<double>(index) * 1000.0 / rate);
}

int64_t BoxLogic::sample_device_ms(int64_t index) const {
    std::lock_guard<std::mutex> lk(m_mu);
    return sample_device_ms_locked(index);
}

int64_t BoxLogic::device_now_ms(int64_t now_ms) const {
    std::lock_guard<std::mutex> lk(m_mu);
    return device_ms_locked(now_ms);
}

bool BoxLogic::streaming() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_streaming;
}

int64_t BoxLogic::packets_sent() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_packets_sent;
}

std::vector<int64_t> BoxLogic::sent_pkg_ids() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return std::vector<int64_t>(m_sent_ids.begin(), m_sent_ids.end());
}

int BoxLogic::sent_copies_recent(int64_t pkg_id, size_t window) const {
    std::lock_guard<std::mutex> lk(m_mu);
    // The size is compared before subtracting because size_t cannot go negative: 10 ids with a
    // window of 4 start at position 6, with a window of 20 at position 0.
    const size_t from = m_sent_ids.size() > window ? m_sent_ids.size() - window : 0;
    return static_cast<int>(std::count(m_sent_ids.begin() + static_cast<long>(from), m_sent_ids.end(), pkg_id));
}

int64_t BoxLogic::last_acq_start_device_ms() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_acq_start_device;
}

uint16_t BoxLogic::expected_eeg_raw(int64_t pkg_id, int sample, int channel) const {
    std::lock_guard<std::mutex> lk(m_mu);
    // Computed from the signal and shape as configured now, not from a record of what was sent.
    // After set_signal() or a head change, the answer for an older packet id follows the new
    // settings.
    return sim_eeg_value(m_cfg.signal, shape_locked(), pkg_id, sample, channel);
}

uint16_t BoxLogic::expected_acc_raw(int64_t pkg_id, int sample, int channel) const {
    std::lock_guard<std::mutex> lk(m_mu);
    return sim_acc_value(m_cfg.signal, shape_locked(), pkg_id, sample, channel);
}

void BoxLogic::start_stream(int64_t now_ms) {
    int64_t start = now_ms;
    const int ms = shape_locked().ms_per_pkg();
    if (m_cfg.stream_phase_ms >= 0 && ms > 0) {
        const int64_t phase = m_cfg.stream_phase_ms % ms;
        // Distance to the next instant with the wanted phase. The remainder can be negative in
        // C++, hence the added ms and second modulo. With ms = 10, phase 3 and now 1007: -1004 %
        // 10 = -4, then 6, so the start is 1013. A command arriving exactly on the phase starts at
        // once.
        start += ((phase - now_ms) % ms + ms) % ms;
    }
    m_streaming = true;
    m_stream_start_steady = start;
    // With a phase set this may lie a little in the future; until then the due count in
    // stream_due_packets() is not positive and nothing is sent.
    m_acq_start_device = device_ms_locked(start);
    m_next_index = 0;
    m_has_held = false;  // a frame held back from an earlier stream is lost
    m_held_frame.clear();
    m_held_tail.clear();
}

void BoxLogic::tick(int64_t now_ms) {
    {
        std::lock_guard<std::mutex> lk(m_mu);
        if (m_restart_until >= 0 && now_ms >= m_restart_until) m_restart_until = -1;
        // Comes before new packets and triggers, so that the rest of a split frame directly
        // follows its first part.
        flush_split_tail();
        stream_due_packets(now_ms);
        send_due_triggers(now_ms);
    }
    m_cv.notify_all();
}

int BoxLogic::next_due_ms(int64_t now_ms) const {
    std::lock_guard<std::mutex> lk(m_mu);
    int64_t wait = k_idle_tick_ms;
    const int ms = shape_locked().ms_per_pkg();
    if (m_streaming && ms > 0) {
        // PC time at which the next packet completes: its device duration is divided by the clock
        // rate. Rounding up matters, since waking a fraction early would find no packet due and
        // make the transport wake again for nothing.
        const double at = static_cast<double>(m_stream_start_steady) +
                          static_cast<double>((m_next_index + 1) * ms) / clock_rate_locked();
        wait = std::min<int64_t>(wait, static_cast<int64_t>(std::ceil(at)) - now_ms);
    }
    if (!m_scheduled_triggers.empty()) {
        // This difference is in device milliseconds, so it is converted to PC time before it
        // competes with the other waits. Only the front is looked at, because the queue is sorted
        // by device time.
        const int64_t dev_wait = m_scheduled_triggers.front().device_ms - device_ms_locked(now_ms);
        wait = std::min<int64_t>(wait, static_cast<int64_t>(std::ceil(static_cast<double>(dev_wait) / clock_rate_locked())));
    }
    if (m_restart_until >= 0) wait = std::min<int64_t>(wait, m_restart_until - now_ms);
    if (!m_split_tail.empty()) wait = std::min<int64_t>(wait, k_split_pause_ms);
    // Overdue work gives a negative wait, reported as 0.
    return static_cast<int>(std::max<int64_t>(wait, 0));
}

int64_t BoxLogic::next_due_us(int64_t now_us) const {
    const int64_t now_ms = now_us / 1000;
    // Aims at the start of the due millisecond, not a full wait from now. With now_us = 5000400
    // and 3 ms to go, the target is 5003000 and the wait 2600 us. If work is already due, the part
    // of the millisecond already gone would make it negative, hence the lower limit.
    return std::max<int64_t>((now_ms + next_due_ms(now_ms)) * 1000 - now_us, 0);
}

void BoxLogic::on_link_lost() {
    std::lock_guard<std::mutex> lk(m_mu);
    m_streaming = false;
    // Otherwise half a command from before the loss would be joined to the first bytes that arrive
    // on the next link.
    m_line.clear();
}

// Produces every packet completed since the last call; m_mu must be held. With 10 ms packets and
// 25 ms elapsed, due is 2, so packets 0 and 1 go out, stamped base + 10 and base + 20.
void BoxLogic::stream_due_packets(int64_t now_ms) {
    if (!m_streaming) return;
    const int ms = shape_locked().ms_per_pkg();
    if (ms <= 0) return;
    // Packets complete by now on the box's own sample clock.
    const int64_t due = static_cast<int64_t>(
        std::floor(static_cast<double>(now_ms - m_stream_start_steady) * clock_rate_locked() / ms));
    const int64_t base = stream_device_base_locked();
    // Skipped packets still use up their ids, so the PC sees a gap. With due = 80 and m_next_index
    // = 10 the loop resumes at 30 and packets 10 to 29 are lost.
    if (due - m_next_index > k_max_backlog) m_next_index = due - k_max_backlog;
    for (; m_next_index < due; ++m_next_index) {
        const int64_t pkg_id = m_cfg.first_pkg_id + m_next_index;
        // The index still advances here, but the fault counters and queued damage are left for
        // packets that could really be sent.
        if (mute() || !m_cfg.head_connected) continue;  // nobody hears it: lost
        if (m_drop_next > 0) {
            --m_drop_next;
            continue;
        }
        // Only one frame is held at a time, so a request for 2 turns packets 0 1 2 3 into 1 0 3 2.
        // If the following packet is dropped, the held one waits for the next that is sent.
        if (m_reorder_next > 0 && !m_has_held) {
            --m_reorder_next;
            m_held_frame = build_packet_frame(pkg_id, base + (m_next_index + 1) * ms);
            // If the held frame is also split, its second part must leave m_split_tail_next now,
            // or the packet sent next would take it as its own tail.
            m_held_tail.swap(m_split_tail_next);
            m_held_id = pkg_id;
            m_has_held = true;
            continue;
        }
        send_packet(pkg_id, base + (m_next_index + 1) * ms);  // when its last sample is complete
        if (m_has_held) {
            m_has_held = false;
            // Hands the second part back just before the held frame goes out, because
            // emit_packet() takes the tail from m_split_tail_next.
            m_split_tail_next.swap(m_held_tail);
            m_held_tail.clear();
            emit_packet(std::move(m_held_frame), m_held_id);
            m_held_frame.clear();
        }
    }
}

void BoxLogic::send_packet(int64_t pkg_id, int64_t device_ms) {
    std::string frame = build_packet_frame(pkg_id, device_ms);
    if (m_dup_next > 0) {
        --m_dup_next;
        std::string copy = frame + m_split_tail_next;  // the copy goes out whole
        // No copy follows a discarded frame. When both go out, the id is booked twice, and the
        // second call first flushes the tail of a split original, so the copy starts after a
        // complete frame.
        if (emit_packet(std::move(frame), pkg_id)) emit_packet(std::move(copy), pkg_id);
        return;
    }
    emit_packet(std::move(frame), pkg_id);
}

std::string BoxLogic::build_packet_frame(int64_t pkg_id, int64_t device_ms) {
    std::vector<uint8_t> payload = sim_capture_payload(m_cfg.signal, shape_locked(), pkg_id, device_ms);
    FrameFault fault = FrameFault::none;
    // Damage is used up when a frame is built, not when it is sent, so a held-back packet takes
    // its fault in id order and a duplicate repeats the same damage.
    if (!m_damage.empty()) {
        fault = m_damage.front();
        m_damage.pop_front();
    }
    if (fault == FrameFault::short_payload) {
        // Header intact, sample blocks cut in half: too short for its layout.
        payload.resize(kQ5CapturePkgLen + (payload.size() - kQ5CapturePkgLen) / 2);
        // The frame is now built like an intact one, so its length and CRC fit the shortened
        // payload.
        fault = FrameFault::none;
    }
    Q5FrameOptions opt;
    uint16_t cmd = e_wq_msg_acq_pkg;
    switch (fault) {
        case FrameFault::bad_crc: opt.check = Q5Check::bad_crc; break;
        case FrameFault::no_check: opt.check = Q5Check::no_check; break;
        case FrameFault::length_too_small: opt.override_length = true; opt.length = 13; break;
        case FrameFault::length_too_large: opt.override_length = true; opt.length = 1015; break;
        case FrameFault::length_absurd: opt.override_length = true; opt.length = 0xFFFFFFF0u; break;
        case FrameFault::unknown_cmd: cmd = 851; break;
        default: break;
    }
    const std::vector<uint8_t> bytes = q5_build_frame(cmd, payload, opt);
    std::string frame(bytes.begin(), bytes.end());
    // Cut after building, so the header still describes the full frame while half of its bytes
    // never arrive.
    if (fault == FrameFault::truncated) frame.resize(frame.size() / 2);
    if (fault == FrameFault::garbage_inside) {
        m_garbage_seed = m_garbage_seed * 1103515245u + 12345u;
        frame.insert(frame.size() / 2, garbage_locked(5 + (m_garbage_seed >> 16) % 16));
    }
    if (fault == FrameFault::split) {
        // Cut somewhere inside the header or the samples; the rest follows at
        // the next tick (k_split_pause_ms later).
        m_garbage_seed = m_garbage_seed * 1103515245u + 12345u;
        // Both parts get at least one byte: for a 100-byte frame the remainder is 0 to 98 and the
        // cut falls at 1 to 99.
        const size_t cut = 1 + (m_garbage_seed >> 16) % (frame.size() - 1);
        m_split_tail_next = frame.substr(cut);
        frame.resize(cut);
    }
    return frame;
}

// Hands one capture frame (or the first part of a split one) to the link and
// books its id as sent. Returns false when the link discarded it.
bool BoxLogic::emit_packet(std::string&& frame, int64_t pkg_id) {
    flush_split_tail();
    std::string tail;
    tail.swap(m_split_tail_next);
    // The emitter runs with m_mu held, so it must not call a method of this box that locks m_mu.
    // Having no emitter counts as discarded.
    const bool sent = m_emit && m_emit(std::move(frame), true);
    if (sent) {
        m_split_tail = std::move(tail);  // only a part that went out has a rest to follow
        ++m_packets_sent;
        m_sent_ids.push_back(pkg_id);
        while (m_sent_ids.size() > m_cfg.sent_log_limit) m_sent_ids.pop_front();
    }
    return sent;
}

void BoxLogic::flush_split_tail() {
    if (m_split_tail.empty()) return;
    std::string tail;
    tail.swap(m_split_tail);
    // Never dropped: the first part is already out, and the link promises
    // whole frames.
    if (m_emit) m_emit(std::move(tail), false);
}

void BoxLogic::emit_frame(uint16_t cmd, const std::vector<uint8_t>& payload, FrameFault fault) {
    if (mute()) return;
    Q5FrameOptions opt;
    std::vector<uint8_t> body = payload;
    switch (fault) {
        case FrameFault::bad_crc: opt.check = Q5Check::bad_crc; break;
        case FrameFault::no_check: opt.check = Q5Check::no_check; break;
        // Halves the whole body, unlike a capture frame, which keeps its fixed header. A 4-byte
        // connection notice shrinks to 2 bytes.
        case FrameFault::short_payload: body.resize(body.size() / 2); break;
        case FrameFault::length_too_small: opt.override_length = true; opt.length = 13; break;
        case FrameFault::length_too_large: opt.override_length = true; opt.length = 1015; break;
        case FrameFault::length_absurd: opt.override_length = true; opt.length = 0xFFFFFFF0u; break;
        case FrameFault::unknown_cmd: cmd = 851; break;
        default: break;
    }
    std::vector<uint8_t> frame = q5_build_frame(cmd, body, opt);
    if (fault == FrameFault::truncated) frame.resize(frame.size() / 2);
    emit(std::string(frame.begin(), frame.end()));
}

void BoxLogic::drop_next_packets(int n) {
    std::lock_guard<std::mutex> lk(m_mu);
    // Requests add up: two calls with 3 drop six packets. A negative count is ignored, so it
    // cannot cancel an earlier request.
    m_drop_next += std::max(n, 0);
}

void BoxLogic::duplicate_next_packets(int n) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_dup_next += std::max(n, 0);
}

void BoxLogic::reorder_next_packets(int n) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_reorder_next += std::max(n, 0);
}

void BoxLogic::damage_next_packets(FrameFault fault, int n) {
    std::lock_guard<std::mutex> lk(m_mu);
    // One queue entry per frame, so different faults can be lined up in order. Only capture frames
    // draw from this queue; other messages get their fault as an argument.
    for (int i = 0; i < n; ++i) m_damage.push_back(fault);
}

void BoxLogic::send_raw(const std::string& bytes) {
    std::lock_guard<std::mutex> lk(m_mu);
    if (!mute()) emit(std::string(bytes));
}

std::string BoxLogic::garbage_locked(size_t n) {
    std::string g;
    g.reserve(n);
    while (g.size() < n) {
        m_garbage_seed = m_garbage_seed * 1103515245u + 12345u;
        // Taken from bits 16 to 23 because the low bits of such a generator repeat after short
        // periods.
        const char c = static_cast<char>((m_garbage_seed >> 16) & 0xFF);
        // No '+': a garbage run ending in a partial marker would swallow the
        // first byte of the frame that follows it.
        if (c != '+') g.push_back(c);
    }
    return g;
}

void BoxLogic::send_garbage(size_t n) {
    std::lock_guard<std::mutex> lk(m_mu);
    // Generated even when the box is mute, so the seed advances the same way whether or not the
    // bytes are sent.
    std::string g = garbage_locked(n);
    if (!mute()) emit(std::move(g));
}

void BoxLogic::send_frame(uint16_t cmd, const std::vector<uint8_t>& payload, FrameFault fault) {
    std::lock_guard<std::mutex> lk(m_mu);
    emit_frame(cmd, payload, fault);
}

void BoxLogic::send_conn_notice(uint32_t conn_state, FrameFault fault) {
    // Least significant byte first: state 1 becomes 01 00 00 00.
    std::vector<uint8_t> p = {static_cast<uint8_t>(conn_state), static_cast<uint8_t>(conn_state >> 8),
                              static_cast<uint8_t>(conn_state >> 16), static_cast<uint8_t>(conn_state >> 24)};
    send_frame(e_wq_box_msg_notify_conn, p, fault);
}

void BoxLogic::set_head_connected(bool connected, bool send_notice) {
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_cfg.head_connected = connected;
    }
    // Called after the lock is released, because send_frame() locks m_mu itself and the mutex is
    // not recursive.
    if (send_notice) send_conn_notice(connected ? 1u : 0u);
}

// Leaves m_next_trigger and the recent triggers alone, so a hand-made message does not disturb the
// numbering of send_trigger().
void BoxLogic::send_trigger_message(uint32_t start_index, const std::vector<SimTrigger>& entries,
                                    FrameFault fault, int64_t end_index) {
    std::vector<Q5TrigEntry> e;
    for (const auto& t : entries) e.push_back(Q5TrigEntry{t.device_ms, t.type, t.value});
    send_frame(e_wq_box_msg_trig_msg, q5_build_trig_payload(start_index, e, end_index), fault);
}

uint32_t BoxLogic::send_trigger_locked(const SimTrigger& t) {
    // The index is used up and the trigger remembered even when the box is mute and emit_frame()
    // sends nothing. Later messages can then still carry it while it is within the window.
    const uint32_t index = m_next_trigger++;
    m_recent_triggers.push_back(t);
    const size_t keep = static_cast<size_t>(std::clamp(m_cfg.trigger_window, 1, kQ5MaxTrigEntries));
    while (m_recent_triggers.size() > keep) m_recent_triggers.pop_front();
    std::vector<Q5TrigEntry> e;
    for (const auto& r : m_recent_triggers) e.push_back(Q5TrigEntry{r.device_ms, r.type, r.value});
    emit_frame(e_wq_box_msg_trig_msg,
               q5_build_trig_payload(index + 1 - static_cast<uint32_t>(e.size()), e), FrameFault::none);
    return index;
}

uint32_t BoxLogic::send_trigger(uint8_t type, uint8_t value, std::optional<int64_t> device_ms) {
    const int64_t now = clock_now_ms();
    std::lock_guard<std::mutex> lk(m_mu);
    return send_trigger_locked(SimTrigger{device_ms ? *device_ms : device_ms_locked(now), type, value});
}

void BoxLogic::trigger_at_device_ms(int64_t device_ms, uint8_t type, uint8_t value) {
    const int64_t now = clock_now_ms();
    {
        std::lock_guard<std::mutex> lk(m_mu);
        const SimTrigger t{device_ms, type, value};
        // Inserting after entries with an equal time keeps triggers for the same millisecond in
        // the order they were requested.
        const auto at = std::upper_bound(m_scheduled_triggers.begin(), m_scheduled_triggers.end(), t,
                                         [](const SimTrigger& a, const SimTrigger& b) { return a.device_ms < b.device_ms; });
        m_scheduled_triggers.insert(at, t);
        send_due_triggers(now);
    }
    m_cv.notify_all();
}

void BoxLogic::trigger_at_sample(int64_t index, uint8_t type, uint8_t value) {
    int64_t device_ms = 0;
    {
        std::lock_guard<std::mutex> lk(m_mu);
        // The sample's time is fixed here, so setting the device clock later does not move the
        // scheduled trigger along with the stream.
        device_ms = sample_device_ms_locked(index);
    }
    trigger_at_device_ms(device_ms, type, value);
}

void BoxLogic::send_due_triggers(int64_t now_ms) {
    const int64_t dev_now = device_ms_locked(now_ms);
    while (!m_scheduled_triggers.empty() && m_scheduled_triggers.front().device_ms <= dev_now) {
        // The entry is passed by reference, so it may be removed only after the call. A trigger
        // sent late keeps its scheduled device time.
        send_trigger_locked(m_scheduled_triggers.front());
        m_scheduled_triggers.pop_front();
    }
}

}  // namespace kro_sim
