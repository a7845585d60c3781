// EDF+ and BDF+ output through EDFlib. The file is continuous (EDF+C): the
// assembler fills every gap before it reaches the sink.
#include <edflib.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "signal_sink.h"

namespace kro_cli {

namespace {

// Annotation slots per data record. EDFlib stores one annotation per slot
// and record, so with 0.1 s records two slots hold 20 events a second.
constexpr int kAnnotationSignals = 2;

std::string clip(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n); }

// EDF+ labels are "<type> <name>": "EEG EEG1" and "MISC ACC_X", so that readers
// that take the type from the label (MNE's infer_types) see EEG and misc.
std::string edf_label(const SignalInfo& s) {
    // The type prefix brings the one space the label needs, so spaces in the signal's own name are
    // removed: "EEG 1" gives "EEG EEG1". Accelerometer names keep their parts apart with an
    // underscore, so "ACC X" gives "MISC ACC_X".
    std::string name;
    for (char c : s.label) {
        if (c != ' ') name += c;
        else if (s.acc) name += '_';
    }
    return (s.acc ? "MISC " : "EEG ") + name;
}

class EdfSink final : public SignalSink {
public:
    EdfSink(std::string path, bool bdf, FileMeta meta) : m_path(std::move(path)), m_bdf(bdf), m_meta(std::move(meta)) {}
    ~EdfSink() override {
        // Reached with an open handle only when close() was not called; close() and a failed
        // open() both leave -1 here, so the file is not closed twice.
        if (m_handle >= 0) edfclose_file(m_handle);
    }

    const char* format_label() const override { return m_bdf ? "BDF+" : "EDF+"; }

    bool open(const RecordingLayout& layout, int64_t start_ms, std::string* err) override {
        m_layout = layout;
        const int n = static_cast<int>(layout.signals.size());
        // The signal count is fixed at this call. The settings below address signals by their
        // index in the layout, and write_record() has to deliver them in that same order.
        m_handle = edfopen_file_writeonly(m_path.c_str(), m_bdf ? EDFLIB_FILETYPE_BDFPLUS : EDFLIB_FILETYPE_EDFPLUS, n);
        if (m_handle < 0) {
            *err = "cannot create " + m_path + " (EDFlib error " + std::to_string(m_handle) + ")";
            m_handle = -1;
            return false;
        }
        // Header settings must all be made before the first samples are written. After one
        // refusal, `ok` skips the remaining ones. The duration counts in units of 10 microseconds,
        // so 10000 means records of 0.1 s.
        bool ok = edf_set_datarecord_duration(m_handle, layout.record_10us) == 0;
        for (int i = 0; i < n && ok; ++i) {
            const SignalInfo& s = layout.signals[static_cast<size_t>(i)];
            // With a record duration set, EDFlib takes this value as samples per data record, not
            // as Hz: 250 Hz in 0.1 s records is 25. The clips below match the EDF header fields,
            // 16 characters for a label and 8 for a unit.
            ok = edf_set_samplefrequency(m_handle, i, s.per_record) == 0 &&
                 edf_set_physical_maximum(m_handle, i, s.phys_max) == 0 &&
                 edf_set_physical_minimum(m_handle, i, s.phys_min) == 0 &&
                 edf_set_digital_maximum(m_handle, i, s.dig_max) == 0 &&
                 edf_set_digital_minimum(m_handle, i, s.dig_min) == 0 &&
                 edf_set_label(m_handle, i, clip(edf_label(s), 16).c_str()) == 0 &&
                 edf_set_physical_dimension(m_handle, i, clip(s.unit, 8).c_str()) == 0 &&
                 edf_set_transducer(m_handle, i, s.acc ? "accelerometer" : "EEG electrode") == 0;
        }
        ok = ok && edf_set_number_of_annotation_signals(m_handle, kAnnotationSignals) == 0;
        if (!m_meta.equipment.empty()) ok = ok && edf_set_equipment(m_handle, m_meta.equipment.c_str()) == 0;
        if (!m_meta.recording_additional.empty())
            ok = ok && edf_set_recording_additional(m_handle, m_meta.recording_additional.c_str()) == 0;
        // The start as UTC date and time with its milliseconds.
        const time_t secs = static_cast<time_t>(start_ms / 1000);
        struct tm t {};
        // A start of zero or less, or outside 1985 to 2084, is skipped without failing open();
        // EDFlib then uses the current time.
        if (ok && start_ms > 0 && gmtime_r(&secs, &t) != nullptr && t.tm_year + 1900 >= 1985 &&
            t.tm_year + 1900 <= 2084) {
            // The subsecond part counts in units of 100 nanoseconds, so 250 ms becomes 2500000.
            ok = edf_set_startdatetime(m_handle, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                                       t.tm_sec) == 0 &&
                 edf_set_subsecond_starttime(m_handle, static_cast<int>(start_ms % 1000) * 10000) == 0;
        }
        if (!ok) {
            *err = "EDFlib refused the header of " + m_path;
            edfclose_file(m_handle);
            m_handle = -1;
            return false;
        }
        return true;
    }

    bool write_record(const std::vector<std::vector<int32_t>>& per_signal, std::string* err) override {
        for (size_t i = 0; i < per_signal.size(); ++i) {
            // EDFlib tracks which signal comes next and reads that signal's per_record samples
            // from the buffer, so each vector must hold at least that many.
            m_buf.assign(per_signal[i].begin(), per_signal[i].end());
            if (edfwrite_digital_samples(m_handle, m_buf.data()) != 0) {
                *err = "writing " + m_path + " failed (disk full or file removed?)";
                return false;
            }
        }
        ++m_records;
        return true;
    }

    bool close(const std::vector<Annotation>& annotations, std::string* err) override {
        if (m_handle < 0) return true;
        // Room depends on the final record count: 50 records with two slots hold 100 annotations.
        // Those beyond it, and those EDFlib refuses, count as dropped but do not make close()
        // fail.
        const size_t capacity = static_cast<size_t>(m_records) * kAnnotationSignals;
        size_t written = 0;
        for (const Annotation& a : annotations) {
            if (written >= capacity) break;
            // Onset and duration go in units of 100 microseconds: 1.25 s becomes 12500. A negative
            // duration becomes -1, which EDFlib reads as "no duration".
            const long long onset = std::llround(a.onset_s * 10000.0);
            const long long dur = a.duration_s < 0 ? -1 : std::llround(a.duration_s * 10000.0);
            if (edfwrite_annotation_utf8(m_handle, onset, dur, clip(a.text, kMaxAnnotationText).c_str()) == 0)
                ++written;
        }
        m_dropped = annotations.size() - written;
        const int rc = edfclose_file(m_handle);
        m_handle = -1;
        if (rc != 0) {
            *err = "closing " + m_path + " failed";
            return false;
        }
        return true;
    }

    size_t annotations_dropped() const override { return m_dropped; }

private:
    std::string m_path;
    bool m_bdf;
    FileMeta m_meta;
    RecordingLayout m_layout;
    int m_handle = -1;
    long long m_records = 0;
    size_t m_dropped = 0;
    std::vector<int> m_buf;
};

}  // namespace

std::unique_ptr<SignalSink> make_edf_sink(const std::string& path, bool bdf, FileMeta meta) {
    return std::make_unique<EdfSink>(path, bdf, std::move(meta));
}

}  // namespace kro_cli
