/*
 * Turns the closed splits of a RecordStats into two JSON texts, one for sample rates and one for
 * lost packets. Each report takes one snapshot through closed_record(), builds a cJSON tree under
 * an owning root and prints it. The snapshot holds shared pointers to immutable splits, so no lock
 * is held while the tree is built. A failed cJSON allocation becomes std::bad_alloc, and unwinding
 * then frees the root with everything attached to it.
 */
#include "stats_report.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <new>

#include "record_stats.h"
#include "sat_math.h"

const char* const kRecordStatsEmptyJson = "{}";

namespace {

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// cJSON's create and add calls return null when they fail; turning that into an exception lets the
// builders chain calls without testing each result.
template <typename T>
T* checked(T* item) {
    if (item == nullptr) throw std::bad_alloc();
    return item;
}

void add_number(cJSON* obj, const char* key, double value) {
    checked(cJSON_AddNumberToObject(obj, key, value));
}

// cJSON holds numbers as double, so an integer is sure to be exact only up to 2^53 in magnitude;
// present-day millisecond stamps are far below that.
void add_number(cJSON* obj, const char* key, int64_t value) {
    add_number(obj, key, static_cast<double>(value));
}

// Appends a fresh object to `array` and returns it (owned by the array).
cJSON* append_object(cJSON* array) {
    cJSON* obj = checked(cJSON_CreateObject());
    // Until the array accepts the object nobody else owns it, so a refusal must delete it here;
    // afterwards the root's deleter frees it.
    if (!cJSON_AddItemToArray(array, obj)) {
        cJSON_Delete(obj);
        throw std::bad_alloc();
    }
    return obj;
}

std::string print(const cJSON* root) {
    char* text = cJSON_Print(root);
    if (text == nullptr) throw std::bad_alloc();
    // The text comes from cJSON's allocator and must go back through cJSON_free; the guard does so
    // even when the string copy throws.
    std::unique_ptr<char, void (*)(void*)> owned(text, cJSON_free);
    return std::string(text);
}

}  // namespace

std::string record_stats_sample_rate_json(const RecordStats* stats) {
    if (stats == nullptr) return kRecordStatsEmptyJson;
    const ClosedRecord closed = stats->closed_record();
    const auto& splits = closed.splits;
    const SplitOverflow& over = closed.split_overflow;

    JsonPtr root(checked(cJSON_CreateObject()));
    if (splits.empty() && over.splits == 0) {
        // No closed split yet: there is no measured rate.
        checked(cJSON_AddNullToObject(root.get(), "sampleRate"));
    } else {
        // The plain mean over every closed split, folded ones included.
        double sum = over.rate_sum;
        for (const auto& split : splits) sum += split->sample_rate;
        // Folded splits weigh as much as kept ones because rate_sum is a sum, not a mean: kept
        // rates 250 and 248 plus two folded splits with a rate_sum of 500 give 998 / 4 = 249.5.
        // This branch guarantees a count above zero.
        const double count = static_cast<double>(splits.size()) + static_cast<double>(over.splits);
        add_number(root.get(), "sampleRate", sum / count);
    }
    cJSON* detail = checked(cJSON_AddArrayToObject(root.get(), "detail"));
    for (const auto& split : splits) {
        cJSON* item = append_object(detail);
        add_number(item, "sampleRate", split->sample_rate);
        add_number(item, "startTimeMs", split->split_start_ms);
        add_number(item, "endTimeMs", split->split_end_ms);
        add_number(item, "startNotifyId", split->notify_start_id);
        add_number(item, "endNotifyId", split->notify_end_id);
    }
    if (over.splits > 0) {
        // One entry for the splits beyond the bound: their span and mean rate.
        cJSON* item = append_object(detail);
        add_number(item, "sampleRate", over.sample_rate());
        add_number(item, "startTimeMs", over.split_start_ms);
        add_number(item, "endTimeMs", over.split_end_ms);
        add_number(item, "startNotifyId", over.notify_start_id);
        add_number(item, "endNotifyId", over.notify_end_id);
        add_number(item, "overflowSplits", over.splits);
    }
    return print(root.get());
}

std::string record_stats_pkg_lost_json(const RecordStats* stats) {
    if (stats == nullptr) return kRecordStatsEmptyJson;
    const ClosedRecord closed = stats->closed_record();
    const auto& splits = closed.splits;
    const LostOverflow& over = closed.lost_overflow;

    // Summed in 64 bits: a 32-bit sum would wrap on a very long recording.
    int64_t all_lost = over.lost_count;
    // The folded events' total seeds the sum; saturating addition pins an extreme total at the
    // 64-bit limit instead of overflowing.
    for (const auto& split : splits)
        for (const auto& event : split->lost_pkg) all_lost = sat_add(all_lost, event.lost_count);

    JsonPtr root(checked(cJSON_CreateObject()));
    add_number(root.get(), "allLost", all_lost);
    cJSON* detail = checked(cJSON_AddArrayToObject(root.get(), "detail"));
    for (const auto& split : splits) {
        for (const auto& event : split->lost_pkg) {
            cJSON* item = append_object(detail);
            add_number(item, "notifyId", event.notify_id);
            add_number(item, "lostCount", event.lost_count);
            add_number(item, "TimeStampMs", event.time_stamp);
        }
    }
    if (over.events > 0) {
        // One entry for the events beyond the bound: where they start, their
        // total, how many they are and when the last one came.
        cJSON* item = append_object(detail);
        add_number(item, "notifyId", over.first_notify_id);
        add_number(item, "lostCount", over.lost_count);
        add_number(item, "TimeStampMs", over.first_time_stamp);
        add_number(item, "overflowEvents", over.events);
        add_number(item, "lastTimeStampMs", over.last_time_stamp);
    }
    return print(root.get());
}
