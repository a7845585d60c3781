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
// Splits beyond RecordStats::kClosedSplitsMax appear as one last entry with
// the same members (their mean rate, the span from the first one's start to
// the last one's end) and "overflowSplits", their number.
// `stats` may be null. Safe while the worker books packets. Throws
// std::bad_alloc when cJSON runs out of memory.
std::string record_stats_sample_rate_json(const RecordStats* stats);

// {"allLost": <sum of lost counts over every closed split>,
//  "detail": [{"notifyId", "lostCount", "TimeStampMs"} per loss event,
//             oldest split first, arrival order]}
// Events beyond RecordStats::kLostEventsMax (and those of overflowed
// splits) appear as one last entry: the first one's "notifyId" and
// "TimeStampMs", the sum of their "lostCount", "overflowEvents" (their
// number) and "lastTimeStampMs". "allLost" stays the sum over "detail".
// `stats` may be null. Safe while the worker books packets. Throws
// std::bad_alloc when cJSON runs out of memory.
std::string record_stats_pkg_lost_json(const RecordStats* stats);
