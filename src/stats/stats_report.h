// JSON reports of a recording's statistics, built from its closed splits.
// The texts are cJSON's formatted output (cJSON_Print), so numbers print as
// cJSON prints them: integral values as integers, others with up to 17
// significant digits.
#pragma once
#include <string>

class RecordStats;

// The text returned when there are no statistics (no acquisition yet, or a
// head without recorder configuration).
extern const char* const kRecordStatsEmptyJson;  // "{}"

// {"sampleRate": <plain mean over the closed splits, null when none>,
//  "detail": [{"sampleRate", "startTimeMs", "endTimeMs", "startNotifyId",
//              "endNotifyId"} per closed split, oldest first]}
// `stats` may be null. Safe while the worker books packets. Throws
// std::bad_alloc when cJSON runs out of memory.
std::string record_stats_sample_rate_json(const RecordStats* stats);

// {"allLost": <sum of lost counts over every closed split>,
//  "detail": [{"notifyId", "lostCount", "TimeStampMs"} per loss event,
//             oldest split first, arrival order]}
// `stats` may be null. Safe while the worker books packets. Throws
// std::bad_alloc when cJSON runs out of memory.
std::string record_stats_pkg_lost_json(const RecordStats* stats);
