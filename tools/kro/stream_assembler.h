// Turns the queued blocks of one acquisition into a continuous file: keeps
// one sample queue per signal, writes whole data records, fills every gap in
// the block sequence with zero blocks so that the file's time base never
// breaks, places triggers and losses as annotations on the file's time axis,
// and stops at the requested number of records.
//
// Time axis: block k of the file starts at sample k * packet length. The
// file's start is the time of sample 0 from a line fitted through the stamps
// of the first blocks (StampLineFit): the sink opens once the blocks of the
// first kFitSpanS (or of the whole recording, when shorter) are in, or at
// finish(). A
// trigger's application-clock time is placed relative to the block that was
// delivered last before it: the library converts triggers through the time
// stamp of its latest packet, which is that block.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "record_events.h"
#include "stamp_line.h"
#include "recording_layout.h"
#include "signal_sink.h"

namespace kro_cli {

struct AssemblerStats {
    int64_t records = 0;            // data records written
    int64_t blocks = 0;             // blocks placed in the file (real and filled)
    int64_t real_blocks = 0;        // blocks that came from the head
    int64_t filled_packets = 0;     // zero blocks standing in for lost packets
    int64_t loss_events = 0;
    int64_t triggers = 0;           // triggers placed as annotations
    int64_t triggers_outside = 0;   // triggers that fell outside the file
    int64_t blocks_ignored = 0;     // repeated packets, out-of-order or misshapen blocks
    int64_t clipped_samples = 0;    // values beyond the digital range, clipped
    int64_t first_pkg_id = -1;
    int64_t first_time_stamp = 0;   // application clock of the first sample (fitted)
    int64_t first_block_stamp = 0;  // the first block's own stamp
    int64_t eeg_samples = 0;        // EEG samples per channel taken in so far
};

class StreamAssembler {
public:
    // max_records 0: no limit.
    StreamAssembler(RecordingLayout layout, SignalSink& sink, int64_t max_records);

    // Each returns false when the sink failed (see error()); the first block
    // opens the sink.
    bool on_block(const DataBlock& b);
    void on_trigger(const TriggerEvent& t);
    void on_loss(const LossEvent& l);
    // Writes the annotations that lie inside the file and closes the sink.
    // Leftover samples shorter than one record are dropped, unless the file
    // would otherwise hold no record at all: then they are padded with zeros.
    bool finish();

    static constexpr double kFitSpanS = 2.0;
    // A block has been taken (the file may still wait for the start fit).
    bool started() const { return m_started; }
    bool opened() const { return m_opened; }
    bool done() const { return m_max_records > 0 && m_stats.records >= m_max_records; }
    double duration_s() const { return static_cast<double>(m_stats.records) * m_layout.record_s; }
    const AssemblerStats& stats() const { return m_stats; }
    const std::vector<Annotation>& annotations() const { return m_annotations; }
    const std::string& error() const { return m_error; }
    size_t annotations_dropped() const { return m_sink.annotations_dropped(); }
    const RecordingLayout& layout() const { return m_layout; }

private:
    bool append(const int32_t* eeg, int eeg_n, const int32_t* acc, int acc_n);
    bool fill_zero(int64_t packets, const char* what);
    bool write_ready_records();
    bool open_sink();  // with the fitted start; then writes what is ready
    void push_value(size_t signal, int32_t v);

    RecordingLayout m_layout;
    SignalSink& m_sink;
    int64_t m_max_records;
    bool m_started = false;
    bool m_opened = false;
    StampLineFit m_fit;
    double m_fit_span_samples = 0;
    bool m_failed = false;
    std::string m_error;
    AssemblerStats m_stats;

    std::vector<std::vector<int32_t>> m_pending;  // per signal, not yet in a record
    std::vector<std::vector<int32_t>> m_record;   // one record being handed over
    std::vector<Annotation> m_annotations;

    int64_t m_next_notify = -1;          // notify id expected next
    int64_t m_last_time_stamp = 0;       // of the last block placed
    int64_t m_anchor_sample = -1;        // first EEG sample of the last block placed
    int64_t m_anchor_time = 0;           // its time stamp
    int64_t m_last_real_pkg_id = 0;      // packet id of the last block from the head
    int m_last_eeg_n = 0, m_last_acc_n = 0;
};

}  // namespace kro_cli
