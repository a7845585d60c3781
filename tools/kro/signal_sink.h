// Where the assembled data records go: an EDF+/BDF+ file through EDFlib, or a
// CSV table of physical values. The assembler opens a sink with the time of
// the first sample, writes whole data records (digital values, one vector
// per signal) and closes it with the annotations that lie inside the file.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recording_layout.h"

namespace kro_cli {

struct Annotation {
    double onset_s = 0;       // from the first sample of the file
    double duration_s = -1;   // negative: none
    std::string text;
    bool trigger = false;     // a trigger of the head (else a note of the recorder)
};

// Header texts of the recording.
struct FileMeta {
    std::string equipment;             // e.g. "box A1B2C3D4E5F6"
    std::string recording_additional;  // e.g. "head 00660A0B0C0D"
};

class SignalSink {
public:
    virtual ~SignalSink() = default;
    // start_ms: wall-clock ms since 1970 (UTC) of the first sample.
    virtual bool open(const RecordingLayout& layout, int64_t start_ms, std::string* err) = 0;
    virtual bool write_record(const std::vector<std::vector<int32_t>>& per_signal, std::string* err) = 0;
    virtual bool close(const std::vector<Annotation>& annotations, std::string* err) = 0;
    // Annotations the format could not hold (EDF+: a fixed number per record).
    virtual size_t annotations_dropped() const { return 0; }
    virtual const char* format_label() const = 0;
};

std::unique_ptr<SignalSink> make_edf_sink(const std::string& path, bool bdf, FileMeta meta);
std::unique_ptr<SignalSink> make_csv_sink(const std::string& path);

// Longest annotation text EDFlib stores when writing.
constexpr size_t kMaxAnnotationText = 40;

}  // namespace kro_cli
