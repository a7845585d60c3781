/*
 * Lays incoming blocks end to end on one sample axis and hands them to the sink as whole records.
 * Notify ids decide where a block belongs: a jump is filled with zeros, and a block behind the
 * expected id is ignored. Samples pile up in m_pending until the start time is fitted, because the
 * sink needs that time when it opens; from then on each append writes the records that are
 * complete. Annotations are gathered along the way and handed over in finish(), when the length of
 * the file is known. A sink failure sets m_failed, after which on_block() refuses further blocks.
 */
#include "stream_assembler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kro_cli {

namespace {

// The library books gaps of five minutes or more without estimating the
// lost packets, so it never fills them; the recording fills them from the
// time stamps instead.
constexpr int64_t kUnestimatedGapMs = 300000;

// With "Packet loss" the fixed text takes 33 characters, so counts of up to 7 digits stay within
// kMaxAnnotationText.
std::string count_text(const char* what, int64_t n) {
    char b[64];
    std::snprintf(b, sizeof b, "%s: %lld packets zero-filled", what, static_cast<long long>(n));
    return b;
}

}  // namespace

StreamAssembler::StreamAssembler(RecordingLayout layout, SignalSink& sink, int64_t max_records)
    : m_layout(std::move(layout)), m_sink(sink), m_max_records(max_records),
      m_fit(m_layout.eeg_rate > 0 ? 1000.0 / m_layout.eeg_rate : 0.0) {
    m_pending.resize(m_layout.signals.size());
    m_record.resize(m_layout.signals.size());
    double span_s = kFitSpanS;
    // A short recording must not wait for the full span: 5 records of 0.1 s at 250 Hz open the
    // sink after 125 samples instead of 500.
    if (max_records > 0) span_s = std::min(span_s, static_cast<double>(max_records) * m_layout.record_s);
    m_fit_span_samples = span_s * m_layout.eeg_rate;
}

bool StreamAssembler::open_sink() {
    // The first block's stamp is the fallback: fit() leaves t0 alone when no block from the head
    // has been added.
    double t0 = static_cast<double>(m_stats.first_block_stamp), sample_ms = 0;
    m_fit.fit(&t0, &sample_ms);
    m_stats.first_time_stamp = std::llround(t0);
    if (!m_sink.open(m_layout, m_stats.first_time_stamp, &m_error)) {
        m_failed = true;
        return false;
    }
    m_opened = true;
    return write_ready_records();
}

// Clipping happens before queueing, so the sink gets block values inside the signal's digital
// range.
void StreamAssembler::push_value(size_t signal, int32_t v) {
    const SignalInfo& s = m_layout.signals[signal];
    if (v < s.dig_min || v > s.dig_max) {
        ++m_stats.clipped_samples;
        v = std::clamp(v, s.dig_min, s.dig_max);
    }
    m_pending[signal].push_back(v);
}

bool StreamAssembler::append(const int32_t* eeg, int eeg_n, const int32_t* acc, int acc_n) {
    const int ec = m_layout.eeg_channels;
    const int ac = m_layout.acc_channels;
    for (int s = 0; s < eeg_n; ++s)
        for (int c = 0; c < ec; ++c) push_value(static_cast<size_t>(c), eeg ? eeg[s * ec + c] : 0);
    for (int s = 0; s < acc_n && ac > 0; ++s)
        for (int c = 0; c < ac; ++c) push_value(static_cast<size_t>(ec + c), acc ? acc[s * ac + c] : 0);
    m_stats.eeg_samples += eeg_n;
    return write_ready_records();
}

bool StreamAssembler::write_ready_records() {
    if (!m_opened) return true;  // held until the start is fitted
    for (;;) {
        if (done()) return true;
        // All signals must hold a full record before one is taken from any of them, or their time
        // axes would drift apart.
        for (size_t i = 0; i < m_pending.size(); ++i) {
            if (m_pending[i].size() < static_cast<size_t>(m_layout.signals[i].per_record)) return true;
        }
        for (size_t i = 0; i < m_pending.size(); ++i) {
            const auto n = static_cast<std::ptrdiff_t>(m_layout.signals[i].per_record);
            m_record[i].assign(m_pending[i].begin(), m_pending[i].begin() + n);
            m_pending[i].erase(m_pending[i].begin(), m_pending[i].begin() + n);
        }
        if (!m_sink.write_record(m_record, &m_error)) {
            m_failed = true;
            return false;
        }
        ++m_stats.records;
    }
}

bool StreamAssembler::fill_zero(int64_t packets, const char* what) {
    // A lost packet is taken to be as long as the last block placed; the layout's packet length
    // serves until there is one.
    const int eeg_n = m_last_eeg_n > 0 ? m_last_eeg_n : m_layout.eeg_pkg_len;
    const int acc_n = m_layout.acc_channels > 0 ? (m_last_eeg_n > 0 ? m_last_acc_n : m_layout.acc_pkg_len) : 0;
    Annotation a;
    // The onset is read before the zeros are appended, so it marks the start of the gap. The
    // duration covers the whole gap even if the record limit cuts the filling short; finish()
    // trims it.
    a.onset_s = static_cast<double>(m_stats.eeg_samples) / m_layout.eeg_rate;
    a.duration_s = static_cast<double>(packets) * eeg_n / m_layout.eeg_rate;
    a.text = count_text(what, packets);
    m_annotations.push_back(a);
    for (int64_t k = 0; k < packets && !done(); ++k) {
        if (!append(nullptr, eeg_n, nullptr, acc_n)) return false;
        ++m_stats.blocks;
        ++m_stats.filled_packets;
    }
    return true;
}

bool StreamAssembler::on_block(const DataBlock& b) {
    if (m_failed) return false;
    if (done()) return true;
    // Filled blocks must carry all their values here, since append() reads them like those of
    // other blocks. A misshapen block leaves m_next_notify as it was, so the next good block sees
    // a jump and zeros take its place.
    const bool shape_ok =
        b.eeg_ch == m_layout.eeg_channels && b.eeg_n > 0 &&
        b.eeg.size() == static_cast<size_t>(b.eeg_ch) * static_cast<size_t>(b.eeg_n) &&
        (m_layout.acc_channels == 0 ||
         (b.acc_ch == m_layout.acc_channels && b.acc.size() == static_cast<size_t>(b.acc_ch) * static_cast<size_t>(b.acc_n)));
    if (!shape_ok) {
        ++m_stats.blocks_ignored;
        return true;
    }
    // The first usable block sets the expected id, so numbering may begin anywhere.
    if (!m_started) {
        m_started = true;
        m_stats.first_pkg_id = b.pkg_id;
        m_stats.first_block_stamp = b.time_stamp;
        m_stats.first_time_stamp = b.time_stamp;
        m_next_notify = b.notify_id;
        m_last_time_stamp = b.time_stamp;
    }
    // The place of this block in the file is already taken, by data or by zeros.
    if (b.notify_id < m_next_notify) {
        ++m_stats.blocks_ignored;
        return true;
    }
    if (!b.filled && m_stats.real_blocks > 0 && b.pkg_id == m_last_real_pkg_id) {
        // The same packet again: the library counts it as a new block, but
        // its samples are already in the file.
        ++m_stats.blocks_ignored;
        // The repeat used up a notify id; without this step the next block would look like a gap.
        m_next_notify = b.notify_id + 1;
        return true;
    }
    // If id 10 is expected and 13 arrives, three zero packets stand for 10, 11 and 12.
    if (b.notify_id > m_next_notify) {
        if (!fill_zero(b.notify_id - m_next_notify, "Data gap")) return false;
    } else if (!b.filled && m_stats.blocks > 0 && b.time_stamp - m_last_time_stamp >= kUnestimatedGapMs) {
        // The ids show no jump here, so the stamps give the count. With 40 ms packets, 300000 ms
        // between two stamps spans 7500 packets; one of them is the last block itself, which
        // leaves 7499.
        const int64_t missing =
            std::llround(static_cast<double>(b.time_stamp - m_last_time_stamp) / m_layout.ms_per_pkg()) - 1;
        if (missing > 0 && !fill_zero(missing, "Data gap")) return false;
    }
    // Filling the gap may have reached the record limit, and then this block lies past the end.
    if (done()) return true;
    // Only blocks from the head move the anchor and feed the fit. This must come before append(),
    // which advances eeg_samples past the block's first sample.
    if (!b.filled) {
        m_anchor_sample = m_stats.eeg_samples;
        m_anchor_time = b.time_stamp;
        m_last_real_pkg_id = b.pkg_id;
        if (!m_opened) m_fit.add(m_stats.eeg_samples, b.time_stamp);
    }
    m_last_eeg_n = b.eeg_n;
    m_last_acc_n = m_layout.acc_channels > 0 ? b.acc_n : 0;
    m_next_notify = b.notify_id + 1;
    m_last_time_stamp = b.time_stamp;
    ++m_stats.blocks;
    if (b.filled) ++m_stats.filled_packets;
    else ++m_stats.real_blocks;
    if (!append(b.eeg.data(), b.eeg_n, m_layout.acc_channels > 0 ? b.acc.data() : nullptr, m_last_acc_n))
        return false;
    if (!m_opened && (static_cast<double>(m_stats.eeg_samples) >= m_fit_span_samples || m_fit.full()))
        return open_sink();
    return true;
}

void StreamAssembler::on_trigger(const TriggerEvent& t) {
    if (m_anchor_sample < 0) {
        ++m_stats.triggers_outside;
        return;
    }
    Annotation a;
    // With the anchor at sample 500, 250 Hz and a trigger 30 ms after its stamp, the onset is 2.0
    // + 0.03 = 2.03 s. The offset may also be negative.
    a.onset_s = static_cast<double>(m_anchor_sample) / m_layout.eeg_rate +
                static_cast<double>(t.time_ms - m_anchor_time) / 1000.0;
    char text[64];
    std::snprintf(text, sizeof text, "Trigger type=%d value=%u", static_cast<int>(t.type), static_cast<unsigned>(t.value));
    a.text = text;
    a.trigger = true;
    m_annotations.push_back(a);
}

// Only notes the loss and adds no samples; those enter through on_block().
void StreamAssembler::on_loss(const LossEvent& l) {
    if (!m_started || done() || l.pkg_lost <= 0) return;
    const int eeg_n = m_last_eeg_n > 0 ? m_last_eeg_n : m_layout.eeg_pkg_len;
    Annotation a;
    a.onset_s = static_cast<double>(m_stats.eeg_samples) / m_layout.eeg_rate;
    a.duration_s = static_cast<double>(l.pkg_lost) * eeg_n / m_layout.eeg_rate;
    a.text = count_text("Packet loss", l.pkg_lost);
    m_annotations.push_back(a);
    ++m_stats.loss_events;
}

bool StreamAssembler::finish() {
    if (!m_started) return true;
    // A recording shorter than the fit span is still unopened here; opening it also writes the
    // records held back so far.
    if (!m_opened && !m_failed && !open_sink()) return false;
    if (!m_failed && m_stats.records == 0) {
        // A file needs one whole record: pad what came with zeros.
        Annotation a;
        a.onset_s = static_cast<double>(m_stats.eeg_samples) / m_layout.eeg_rate;
        a.text = "End of data, zero padding follows";
        m_annotations.push_back(a);
        // Brings each signal to exactly one record, so that the call below can write it.
        for (size_t i = 0; i < m_pending.size(); ++i) m_pending[i].resize(static_cast<size_t>(m_layout.signals[i].per_record), 0);
        write_ready_records();
    }
    // Counts written records only, so annotations in the dropped remainder fall outside too.
    const double end = duration_s();
    std::vector<Annotation> kept;
    for (const Annotation& a : m_annotations) {
        if (a.onset_s < 0 || a.onset_s >= end) {
            if (a.trigger) ++m_stats.triggers_outside;
            continue;
        }
        Annotation k = a;
        // A negative duration, meaning none, passes this test unchanged.
        if (k.duration_s > end - k.onset_s) k.duration_s = end - k.onset_s;
        if (k.trigger) ++m_stats.triggers;
        kept.push_back(std::move(k));
    }
    // Triggers can be placed earlier than annotations already stored; a stable sort keeps arrival
    // order for equal onsets.
    std::stable_sort(kept.begin(), kept.end(), [](const Annotation& x, const Annotation& y) { return x.onset_s < y.onset_s; });
    m_annotations = std::move(kept);
    std::string err;
    const bool closed = m_sink.close(m_annotations, &err);
    // The first error is kept, as a failure in close() may merely follow from it.
    if (!closed && m_error.empty()) m_error = err;
    m_opened = false;
    return closed && !m_failed;
}

}  // namespace kro_cli
