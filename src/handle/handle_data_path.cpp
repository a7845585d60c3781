// One accepted capture packet becomes a time-stamped block for the
// application: stamps on the application clock, recording start, detector
// feed, statistics (which may report a gap), sample conversion, delivery.
#include <memory>

#include "channel_params.h"
#include "handle_log.h"
#include "handle_worker.h"
#include "handle_facts.h"
#include "handle_link.h"
#include "q5_framer.h"
#include "recorder_config.h"
#include "record_stats.h"
#include "sws_detector.h"
#include "wq_time.h"

namespace {

// Device and packet numbers come from the wire; arithmetic on them wraps
// instead of overflowing.
int64_t wrap_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// A stimulation request of the detector goes down the notification pipe.
void sti_trampoline(void* ctx, bool en, int count) {
    (void)en;
    (void)count;
    static_cast<HandleFacts*>(ctx)->pipe_send_stimulation();
}

}  // namespace

// A packet of another shape than the head type's cannot be placed on the
// time line (its duration is not the configured one) nor read as that head's
// samples: the box reports a head it does not stream, or is broken.
bool HandleWorker::shape_fits(const Q5CaptureView& pkt, const chp::PacketShape& shape) {
    if (!shape.configured) return true;  // no shape to compare with
    // Zero channel and rate fields count as not filled in by the box.
    const bool fits = pkt.eeg_sample_len == shape.eeg_len && pkt.acc_sample_len == shape.acc_len &&
                      (pkt.eeg_channel == 0 || pkt.eeg_channel == static_cast<uint32_t>(shape.eeg_channels)) &&
                      (pkt.eeg_sample_rate == 0 || pkt.eeg_sample_rate == shape.eeg_rate);
    if (fits) {
        m_misshapen_run = 0;
        return true;
    }
    if (m_misshapen_run++ == 0) {
        // One line per run of such packets, not one per packet.
        HLOG("serial_task",
             "pkg %lld of %u x %u samples at %u Hz dropped: head type %d sends %d x %d at %d Hz (further such "
             "packets dropped without a line until one fits)\n",
             static_cast<long long>(pkt.pkg_id), static_cast<unsigned>(pkt.eeg_channel),
             static_cast<unsigned>(pkt.eeg_sample_len), static_cast<unsigned>(pkt.eeg_sample_rate),
             static_cast<int>(shape.head_type), static_cast<int>(shape.eeg_channels), static_cast<int>(shape.eeg_len),
             static_cast<int>(shape.eeg_rate));
    }
    return false;
}

void HandleWorker::on_capture(const Q5FrameView& frame) {
    const int32_t type = m_link.head_type.load();
    // The table is read again only when the head type changes.
    if (type != m_shape.head_type) m_shape = chp::packet_shape(type);
    const int32_t eeg_ch = m_shape.eeg_channels;
    const int32_t acc_ch = m_shape.acc_channels;
    Q5CaptureView pkt;
    if (!q5_capture_view(frame, eeg_ch, acc_ch, &pkt)) return;  // shorter than its sample blocks
    if (!shape_fits(pkt, m_shape)) return;
    if (m_drop_next_capture) {
        m_drop_next_capture = false;  // the first packet after a start may be stale
        return;
    }
    const bool first = !m_recording;
    if (!first && m_same_link_since_pkg && m_smoother.late(pkt.pkg_id)) {
        // Overtaken by a newer packet: its slot was already counted as lost
        // (and filled) when the newer one came. Delivering it now would hand
        // the application the same slot twice, out of order, and the packet
        // after it would be counted as lost once more.
        HLOG("serial_task", "late pkg %lld after %lld dropped\n", static_cast<long long>(pkt.pkg_id),
             static_cast<long long>(m_smoother.last_id()));
        return;
    }
    m_same_link_since_pkg = true;
    // The packet duration of the head type streaming now, known before the
    // first packet of an acquisition is stamped: a packet's arrival minus
    // one duration is the time of its first sample, for the first block as
    // for every later one, and the trigger anchor below uses the same value.
    if (first) m_record_cache.ms_per_pkg = m_shape.ms_per_pkg;
    const int64_t ms_per_pkg = m_record_cache.ms_per_pkg;

    // One reading of the application's clock, which may be a callback of
    // the application's own.
    const int64_t ori_time_stamp = app_time() - ms_per_pkg;
    int64_t time_stamp = ori_time_stamp;
    if (first) {
        m_smoother.seed(time_stamp, pkt.pkg_id);
    } else {
        // The interval of the configured head type, never the packet's own
        // claim (a packet of another shape was dropped above).
        time_stamp = m_smoother.next(time_stamp, pkt.pkg_id, ms_per_pkg);
    }

    KroNotifyData block{};
    block.time_stamp = time_stamp;
    block.pkg_id = pkt.pkg_id;
    // Device time of the packet's first sample: the box stamps a packet when
    // its last sample is complete.
    const int64_t kro_ms = wrap_sub(pkt.time_ms, ms_per_pkg);

    if (first) open_recording(kro_ms, time_stamp);
    if (type == e_recorder_type_j9) feed_detector(pkt, eeg_ch, acc_ch);
    // The fill a gap may get is bounded by the time that really passed, on
    // a clock neither the box nor the application can move.
    if (m_cur_stats) m_cur_stats->push_pkg(m_link.next_notify_id.load(), pkt.pkg_id, time_stamp, m_arrived_ms);
    block.notify_id = m_link.next_notify_id.load();

    deliver_block(pkt, eeg_ch, acc_ch, block, ori_time_stamp);

    m_record_cache.update(kro_ms, time_stamp);
    m_link.next_notify_id += 1;
    s_watchdog_feed_at(&m_link.data_timeout_wdg, static_cast<uint32_t>(m_arrived_ms));
}

void HandleWorker::open_recording(int64_t kro_ms, int64_t time_stamp) {
    const int32_t type = m_link.head_type.load();
    m_recording = true;
    m_link.next_notify_id = 0;
    m_record_cache.bind_trigger(&m_trig_cache);
    m_record_cache.new_record(kro_ms, time_stamp);  // ms_per_pkg was set before the stamp
    m_link.acq_start_ms = time_stamp;
    // Null for a head type without configuration: such a recording has no
    // packet duration, so no rate and no losses can be measured.
    m_cur_stats = RecordStats::create(m_record_cache.ms_per_pkg, chp::eeg_sample_rate(type),
                                    [this](int64_t last_notify_id, int64_t pkg_lost, int64_t ms_lost) {
                                        return on_pkg_lost(last_notify_id, pkg_lost, ms_lost);
                                    });
    m_facts.set_record_stats(m_cur_stats);
    if (SwsDetector* det = m_detector) {
        sws_detector_reset(det);
        sws_detector_setSimulateFun(det, &sti_trampoline, &m_facts);
        sws_detector_start(det, c_str_view(""), 0);
    }
    // Called once the recording is set up, so that the application already
    // reads the new start time and empty statistics inside the callback.
    FuncKroRecorderConnected cb = m_callbacks.record_start.load();
    if (cb != nullptr) cb(m_self);
}

// The detector follows the second EEG channel of the two-channel head.
void HandleWorker::feed_detector(const Q5CaptureView& pkt, int32_t eeg_ch, int32_t acc_ch) {
    SwsDetector* det = m_detector;
    if (det == nullptr) return;
    const size_t bytes = 2 * (static_cast<size_t>(eeg_ch) * pkt.eeg_sample_len +
                              static_cast<size_t>(acc_ch) * pkt.acc_sample_len);
    sws_detector_feed_packet(det, pkt.eeg, bytes, eeg_ch, 1, pkt.eeg_sample_len, acc_ch, pkt.acc_sample_len);
}

void HandleWorker::deliver_block(const Q5CaptureView& pkt, int32_t eeg_ch, int32_t acc_ch, KroNotifyData& block,
                                 int64_t ori_time_stamp) {
    if (m_callbacks.data.load() == nullptr) {
        HLOG("serial_task", "recv eeg msg but cb null\n");
        return;
    }
    const uint32_t eeg_n = static_cast<uint32_t>(eeg_ch) * pkt.eeg_sample_len;
    const uint32_t acc_n = static_cast<uint32_t>(acc_ch) * pkt.acc_sample_len;
    m_eeg_values.resize(eeg_n);
    for (uint32_t i = 0; i < eeg_n; ++i) m_eeg_values[i] = q5_eeg_sample(pkt.eeg, i);
    m_acc_values.resize(acc_n);
    for (uint32_t i = 0; i < acc_n; ++i) m_acc_values[i] = q5_acc_sample(pkt.acc, i);
    block.eeg = m_eeg_values.data();
    block.eeg_ch_count = eeg_ch;
    block.eeg_count = pkt.eeg_sample_len;
    block.acc = m_acc_values.data();
    block.acc_ch_count = acc_ch;
    block.acc_count = pkt.acc_sample_len;

    if (m_facts.pipe_enabled()) m_facts.pipe_send_data(block, ori_time_stamp);
    if (m_link.acquisition_wanted.load()) {
        // Read again: the application may have switched the callback off.
        FuncKroDataNotify cb = m_callbacks.data.load();
        if (cb != nullptr) cb(m_self, &block);
    }
    m_link.last_block = block;
    m_link.last_block.eeg = nullptr;  // the arrays are reused for the next packet
    m_link.last_block.acc = nullptr;
}

int64_t HandleWorker::on_pkg_lost(int64_t last_notify_id, int64_t pkg_lost, int64_t ms_lost) {
    FuncKroRecorderPkgLost cb = m_callbacks.pkg_lost.load();
    if (cb != nullptr && cb(m_self, last_notify_id, pkg_lost, ms_lost)) m_link.next_notify_id += pkg_lost;
    return m_link.next_notify_id.load();
}
