/*
 * Builds the report as one cJSON tree and writes it as a text file. write_record_report() creates
 * the root, attaches the sections in the order they appear in the file, embeds the library's two
 * reports, then prints the tree to memory and saves it. The root owns whatever is attached to it,
 * so freeing it through JsonPtr releases the whole tree on every return. report_path_for() only
 * derives a file name.
 */
#include "record_report.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <ctime>
#include <memory>

namespace kro_cli {

namespace {

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Takes milliseconds since the Unix epoch: 1500 gives 1970-01-01T00:00:01.500Z. Zero and negative
// times give empty text, so a recording without a first time stamp gets an empty startTimeUtc.
std::string utc_text(int64_t ms) {
    const time_t secs = static_cast<time_t>(ms / 1000);
    struct tm t {};
    if (ms <= 0 || gmtime_r(&secs, &t) == nullptr) return "";
    char b[64];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
    return b;
}

// The library's report as JSON when it parses, else as its text.
cJSON* embed(const std::string& text) {
    // Empty text does not parse either and becomes an empty JSON string. The caller owns the
    // result until it is added to a tree.
    cJSON* j = cJSON_Parse(text.c_str());
    return j != nullptr ? j : cJSON_CreateString(text.c_str());
}

}  // namespace

std::string report_path_for(const std::string& out) {
    const size_t slash = out.find_last_of('/');
    const size_t dot = out.find_last_of('.');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    // The dot must lie past the first character of the last component. In "data.v1/rec" the dot is
    // at 4 and base is 8, so the result is "data.v1/rec.json"; ".rec" has its dot at base and
    // becomes ".rec.json".
    const bool has_ext = dot != std::string::npos && dot > base;
    // Replacing a ".json" ending would return the recording's own path and the report would
    // overwrite it, so "rec.json" becomes "rec.json.json".
    if (!has_ext || out.compare(dot, std::string::npos, ".json") == 0) return out + ".json";
    return out.substr(0, dot) + ".json";
}

// On failure *err is set and the result is false; err must not be null.
bool write_record_report(const std::string& path, const RecordReport& r, std::string* err) {
    JsonPtr root(cJSON_CreateObject());
    cJSON* o = root.get();
    cJSON_AddStringToObject(o, "file", r.file.c_str());
    cJSON_AddStringToObject(o, "format", r.format.c_str());
    cJSON_AddStringToObject(o, "stopReason", r.stop_reason.c_str());
    // Left out for a recording that ran until stopped, so readers must treat the key as optional.
    if (r.requested_s > 0) cJSON_AddNumberToObject(o, "requestedS", r.requested_s);
    cJSON_AddNumberToObject(o, "durationS", r.duration_s);
    // cJSON stores numbers as doubles, which hold integers exactly up to 2^53; a present-day time
    // such as 1700000000000 ms is far below that.
    cJSON_AddNumberToObject(o, "startTimeMs", static_cast<double>(r.stats.first_time_stamp));
    cJSON_AddStringToObject(o, "startTimeUtc", utc_text(r.stats.first_time_stamp).c_str());
    cJSON_AddNumberToObject(o, "acqStartTimeMs", static_cast<double>(r.acq_start_time_ms));

    // The returned pointer is borrowed: the root already owns the new object, so it must not be
    // deleted here.
    cJSON* box = cJSON_AddObjectToObject(o, "box");
    cJSON_AddStringToObject(box, "mac", r.device.box_mac.c_str());
    cJSON_AddStringToObject(box, "id", r.device.box_id.c_str());
    cJSON_AddStringToObject(box, "name", r.device.box_name.c_str());
    cJSON_AddStringToObject(box, "hub", r.device.hub_name.c_str());
    cJSON_AddNumberToObject(box, "slot", r.device.slot);
    cJSON* head = cJSON_AddObjectToObject(o, "head");
    cJSON_AddStringToObject(head, "mac", r.device.head_mac.c_str());
    cJSON_AddStringToObject(head, "id", r.device.head_id.c_str());
    cJSON_AddStringToObject(head, "name", r.device.head_name.c_str());

    cJSON_AddNumberToObject(o, "recordDurationS", r.layout.record_s);
    cJSON* sigs = cJSON_AddArrayToObject(o, "signals");
    for (const SignalInfo& s : r.layout.signals) {
        cJSON* j = cJSON_CreateObject();
        cJSON_AddStringToObject(j, "label", s.label.c_str());
        cJSON_AddStringToObject(j, "unit", s.unit.c_str());
        cJSON_AddNumberToObject(j, "sampleRate", s.rate_hz);
        cJSON_AddNumberToObject(j, "physicalMin", s.phys_min);
        cJSON_AddNumberToObject(j, "physicalMax", s.phys_max);
        cJSON_AddNumberToObject(j, "digitalMin", s.dig_min);
        cJSON_AddNumberToObject(j, "digitalMax", s.dig_max);
        // The object is on its own until this call hands it to the array; leaving the loop body
        // earlier would leak it.
        cJSON_AddItemToArray(sigs, j);
    }

    cJSON* a = cJSON_AddObjectToObject(o, "assembly");
    cJSON_AddNumberToObject(a, "dataRecords", static_cast<double>(r.stats.records));
    cJSON_AddNumberToObject(a, "firstPkgId", static_cast<double>(r.stats.first_pkg_id));
    cJSON_AddNumberToObject(a, "blocks", static_cast<double>(r.stats.blocks));
    cJSON_AddNumberToObject(a, "blocksFromHead", static_cast<double>(r.stats.real_blocks));
    cJSON_AddNumberToObject(a, "zeroFilledPackets", static_cast<double>(r.stats.filled_packets));
    cJSON_AddNumberToObject(a, "lossEvents", static_cast<double>(r.stats.loss_events));
    cJSON_AddNumberToObject(a, "triggers", static_cast<double>(r.stats.triggers));
    cJSON_AddNumberToObject(a, "triggersOutsideFile", static_cast<double>(r.stats.triggers_outside));
    cJSON_AddNumberToObject(a, "blocksIgnored", static_cast<double>(r.stats.blocks_ignored));
    cJSON_AddNumberToObject(a, "clippedSamples", static_cast<double>(r.stats.clipped_samples));
    cJSON_AddNumberToObject(a, "annotationsNotInFile", static_cast<double>(r.annotations_dropped));

    cJSON* ev = cJSON_AddArrayToObject(o, "events");
    for (const Annotation& e : r.events) {
        cJSON* j = cJSON_CreateObject();
        cJSON_AddNumberToObject(j, "onsetS", e.onset_s);
        // A negative duration means that none is given and the key is left out, while 0 is
        // written.
        if (e.duration_s >= 0) cJSON_AddNumberToObject(j, "durationS", e.duration_s);
        cJSON_AddStringToObject(j, "text", e.text.c_str());
        cJSON_AddItemToArray(ev, j);
    }

    cJSON_AddItemToObject(o, "sampleRateReport", embed(r.sample_rate_json));
    cJSON_AddItemToObject(o, "packetLossReport", embed(r.pkg_lost_json));

    // The printed text is a separate allocation that the root does not own, hence the cJSON_free
    // below on success and failure alike.
    char* text = cJSON_Print(o);
    if (text == nullptr) {
        *err = "out of memory building " + path;
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "w");
    bool ok = f != nullptr;
    if (ok) {
        ok = std::fputs(text, f) >= 0 && std::fputc('\n', f) != EOF;
        // fclose stands on the left so that it runs even after a failed write. Its result counts
        // because buffered text may reach the disk only then, and a full disk may show up only
        // here.
        ok = (std::fclose(f) == 0) && ok;
    }
    cJSON_free(text);
    if (!ok) *err = "cannot write " + path;
    return ok;
}

}  // namespace kro_cli
