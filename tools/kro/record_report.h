// The JSON file written beside a recording: what was recorded from which
// box and head, how the file was assembled (gaps, triggers, events), why the
// recording stopped, and the library's own time-stamp and packet-loss
// reports as it returned them.
#pragma once
#include <string>
#include <vector>

#include "handle_info.h"
#include "stream_assembler.h"

namespace kro_cli {

struct RecordReport {
    std::string file;
    std::string format;  // "EDF+", "BDF+", "CSV"
    HandleDescription device;
    RecordingLayout layout;
    AssemblerStats stats;
    std::vector<Annotation> events;
    size_t annotations_dropped = 0;
    double duration_s = 0;
    double requested_s = 0;  // 0: until stopped
    std::string stop_reason;
    int64_t acq_start_time_ms = 0;  // kro_sdk_get_acq_start_time
    std::string sample_rate_json;   // kro_sdk_get_record_sample_rate
    std::string pkg_lost_json;      // kro_sdk_get_record_pkg_lost
};

// "rec.edf" -> "rec.json"; a name ending in ".json" or without a dot in its
// last component gets ".json" appended to it.
std::string report_path_for(const std::string& out);

bool write_record_report(const std::string& path, const RecordReport& r, std::string* err);

}  // namespace kro_cli
