/*
 * Checks the JSON text that the report functions make from a RecordStats object: its exact layout,
 * its key order and the numbers in it. The tests push synthetic packets with chosen ids and
 * stamps, close the recording where closed splits are wanted, and then either compare the whole
 * string or parse it and look up members. Reports draw on closed splits, so what a test sees
 * depends on whether an hour has rolled over or end_record() has run. One test takes reports while
 * another thread is still pushing packets.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "record_stats.h"
#include "stats_report.h"

namespace {

// The exact-text test spells this stamp and two sums based on it as literals, so a new value here
// means editing those strings too.
constexpr int64_t kT0 = 1718000000000;

// Owns one parsed report. Text that doesn't parse leaves root null, which the destructor accepts,
// so tests check root before they use it. Copying is disabled because two owners would free the
// same tree twice.
struct Json {
    explicit Json(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(root); }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    cJSON* root;
};

// The result points into the parsed tree and lives only as long as its Json object. Case matters:
// the loss report has "TimeStampMs" beside "notifyId".
cJSON* member(const cJSON* obj, const char* key) { return cJSON_GetObjectItemCaseSensitive(obj, key); }

// Keys in the order they were printed, so comparing the vector pins the order as well as the set.
// Meant for objects: array elements have no name to read.
std::vector<std::string> keys(const cJSON* obj) {
    std::vector<std::string> out;
    for (const cJSON* it = obj->child; it != nullptr; it = it->next) out.emplace_back(it->string);
    return out;
}

// One recording: 40000 packets 20 ms apart with three irregularities, the
// loss callback accepting every estimate.
std::shared_ptr<RecordStats> recording_with_losses(bool stop) {
    auto stats = RecordStats::create(20, 500.0);
    // Shared with the callback, which stays in the returned statistics object after this
    // function's own pointer is gone.
    auto notify = std::make_shared<int64_t>(0);
    stats->set_pkg_lost_cb([notify](int64_t, int64_t lost, int64_t) { return *notify += lost; });
    int64_t id = 0;
    int64_t t = kT0;
    auto push = [&](int64_t pkg_id, int64_t ms) {
        stats->push_pkg(*notify, pkg_id, ms);
        ++*notify;
    };
    for (int i = 0; i < 40000; ++i, ++id, t += 20) push(id, t);
    // The previous id is 39999 and this one 40002, a jump of 3. The callback moves the counter
    // from 40000 to 40002, the id this packet is booked under.
    push(id + 2, t + 40);         // 2 lost (id rule), booked at notify 40002
    // Steps past the irregular packet: the next one is id 40003, 20 ms after it, so the regular
    // stretch starts without another event.
    id += 3;
    t += 60;
    for (int i = 0; i < 100; ++i, ++id, t += 20) push(id, t);
    push(id - 1, t);              // repeated id: booked with 0
    push(id + 1000, t + 400000);  // too long to estimate: booked with 0
    if (stop) stats->end_record();
    return stats;
}

}  // namespace

TEST(StatsReport, NoStatisticsGivesEmptyObject) {
    EXPECT_EQ(record_stats_sample_rate_json(nullptr), "{}");
    EXPECT_EQ(record_stats_pkg_lost_json(nullptr), "{}");
    EXPECT_STREQ(kRecordStatsEmptyJson, "{}");
}

// The recording spans about 20 minutes, so its one split is still open. The two lost packets
// therefore don't show in "allLost" yet, and the rate is null rather than the nominal 500.
TEST(StatsReport, DuringTheFirstHourOnlyEmptyReports) {
    auto stats = recording_with_losses(false);
    EXPECT_EQ(record_stats_sample_rate_json(stats.get()),
              "{\n\t\"sampleRate\":\tnull,\n\t\"detail\":\t[]\n}");
    EXPECT_EQ(record_stats_pkg_lost_json(stats.get()), "{\n\t\"allLost\":\t0,\n\t\"detail\":\t[]\n}");
}

TEST(StatsReport, AfterTheRecordingExactText) {
    auto stats = recording_with_losses(true);
    // 800000 + 60 + 2000 + 400000 puts the last packet 1202060 ms after kT0. The 500 Hz comes from
    // the first run of 39999 intervals; the 100-packet run is too short to be measured.
    const int64_t end_ms = kT0 + 40000 * 20 + 60 + 100 * 20 + 400000;
    const std::string end = std::to_string(end_ms);

    EXPECT_EQ(record_stats_sample_rate_json(stats.get()),
              "{\n"
              "\t\"sampleRate\":\t500,\n"
              "\t\"detail\":\t[{\n"
              "\t\t\t\"sampleRate\":\t500,\n"
              "\t\t\t\"startTimeMs\":\t1718000000000,\n"
              "\t\t\t\"endTimeMs\":\t" + end + ",\n"
              "\t\t\t\"startNotifyId\":\t0,\n"
              "\t\t\t\"endNotifyId\":\t40104\n"
              "\t\t}]\n"
              "}");

    EXPECT_EQ(record_stats_pkg_lost_json(stats.get()),
              "{\n"
              "\t\"allLost\":\t2,\n"
              "\t\"detail\":\t[{\n"
              "\t\t\t\"notifyId\":\t40002,\n"
              "\t\t\t\"lostCount\":\t2,\n"
              "\t\t\t\"TimeStampMs\":\t1718000800040\n"
              "\t\t}, {\n"
              "\t\t\t\"notifyId\":\t40103,\n"
              "\t\t\t\"lostCount\":\t0,\n"
              "\t\t\t\"TimeStampMs\":\t1718000802060\n"
              "\t\t}, {\n"
              "\t\t\t\"notifyId\":\t40104,\n"
              "\t\t\t\"lostCount\":\t0,\n"
              "\t\t\t\"TimeStampMs\":\t" + end + "\n"
              "\t\t}]\n"
              "}");
}

TEST(StatsReport, SeveralSplitsInOrder) {
    // Three splits: two full hours (rollover) at different clock rates, then
    // a short tail. The report's rate is the plain mean of the split rates.
    auto stats = RecordStats::create(20, 500.0);
    int64_t notify = 0;
    int64_t id = 0;
    int64_t t = kT0;
    // Stops right after the packet that closes the split, the first one more than an hour after
    // the start. The increments still run, so id, notify and t already describe the next packet.
    for (; stats->closed_splits().empty(); ++id, ++notify, t += 20) stats->push_pkg(notify, id, t);
    // 10 samples every 25 ms give 400 Hz.
    for (; stats->closed_splits().size() < 2; ++id, ++notify, t += 25) stats->push_pkg(notify, id, t);
    for (int i = 0; i < 10; ++i, ++id, ++notify, t += 20) stats->push_pkg(notify, id, t);
    stats->end_record();

    Json rate(record_stats_sample_rate_json(stats.get()));
    ASSERT_NE(rate.root, nullptr);
    EXPECT_EQ(keys(rate.root), (std::vector<std::string>{"sampleRate", "detail"}));
    const cJSON* detail = member(rate.root, "detail");
    ASSERT_EQ(cJSON_GetArraySize(detail), 3);
    // The ten-packet tail is too short to measure and reports the nominal 500.
    const double rates[] = {500.0, 400.0, 500.0};
    // Starting at -1 makes the first split begin at notify id 0; after that each split must begin
    // right where the one before it ended.
    int64_t prev_end_id = -1;
    for (int i = 0; i < 3; ++i) {
        const cJSON* d = cJSON_GetArrayItem(detail, i);
        EXPECT_EQ(keys(d), (std::vector<std::string>{"sampleRate", "startTimeMs", "endTimeMs",
                                                     "startNotifyId", "endNotifyId"}));
        EXPECT_NEAR(member(d, "sampleRate")->valuedouble, rates[i], 1e-9) << i;
        EXPECT_EQ(static_cast<int64_t>(member(d, "startNotifyId")->valuedouble), prev_end_id + 1);
        EXPECT_LT(member(d, "startTimeMs")->valuedouble, member(d, "endTimeMs")->valuedouble);
        prev_end_id = static_cast<int64_t>(member(d, "endNotifyId")->valuedouble);
    }
    EXPECT_EQ(prev_end_id, notify - 1);
    // (500 + 400 + 500) / 3. A mean weighted by split length would differ, as the tail would
    // hardly count.
    EXPECT_NEAR(member(rate.root, "sampleRate")->valuedouble, 1400.0 / 3.0, 1e-9);

    Json lost(record_stats_pkg_lost_json(stats.get()));
    ASSERT_NE(lost.root, nullptr);
    EXPECT_EQ(keys(lost.root), (std::vector<std::string>{"allLost", "detail"}));
    EXPECT_EQ(member(lost.root, "allLost")->valuedouble, 0.0);
    EXPECT_EQ(cJSON_GetArraySize(member(lost.root, "detail")), 0);
}

TEST(StatsReport, ReadersWhileTheWorkerClosesSplits) {
    // The worker books packets with a rollover every few packets and a loss
    // at every other packet; readers take reports and snapshots meanwhile.
    auto stats = RecordStats::create(20, 500.0);
    constexpr int kPackets = 20000;
    std::atomic<bool> done{false};

    std::thread worker([&] {
        int64_t notify = 0;
        for (int i = 0; i < kPackets; ++i, ++notify) {
            const int64_t id = i * 3 / 2;  // ids 0,1,3,4,6,...: a gap every other packet
            // Stamps 1200001 ms apart put the fourth packet of a split 3600003 ms after its first,
            // just over the hour. Such gaps are too long to estimate, so they are booked with 0
            // lost. The product is formed in 64 bits because 20000 * 1200001 doesn't fit in an
            // int.
            stats->push_pkg(notify, id, kT0 + int64_t{i} * 1200001);  // rollover every 4th packet
        }
        stats->end_record();
        // Set after end_record(), so readers keep going until the recording is closed.
        done = true;
    });

    // Splits must come in order with notify ids that don't overlap, which a half-written or
    // misplaced split would break.
    auto check_snapshot = [&](const std::vector<std::shared_ptr<const RecordSplit>>& splits) {
        int64_t prev_end = -1;
        for (const auto& s : splits) {
            EXPECT_GE(s->split_start_ms, kT0);
            EXPECT_LE(s->split_start_ms, s->split_end_ms);
            EXPECT_GT(s->notify_start_id, prev_end);
            EXPECT_LE(s->notify_start_id, s->notify_end_id);
            prev_end = s->notify_end_id;
        }
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            size_t seen = 0;
            while (!done) {
                auto splits = stats->closed_splits();
                // A reader may see more splits than before, but not fewer.
                EXPECT_GE(splits.size(), seen);
                seen = splits.size();
                check_snapshot(splits);
                Json rate(record_stats_sample_rate_json(stats.get()));
                Json lost(record_stats_pkg_lost_json(stats.get()));
                EXPECT_NE(rate.root, nullptr);
                EXPECT_NE(lost.root, nullptr);
            }
        });
    }
    worker.join();
    for (auto& t : readers) t.join();

    auto splits = stats->closed_splits();
    check_snapshot(splits);
    // The packet count is a multiple of four, so the last packet closes the last split and
    // end_record() adds none. This exact count also needs 5000 splits to fit within the bound.
    EXPECT_EQ(splits.size(), static_cast<size_t>(kPackets / 4));
    Json rate(record_stats_sample_rate_json(stats.get()));
    EXPECT_EQ(cJSON_GetArraySize(member(rate.root, "detail")), kPackets / 4);
}

// Beyond the bounds, each report ends with one overflow entry: the loss
// report's "allLost" stays the sum over "detail", the rate report's mean
// still counts every split.
TEST(StatsReport, OverflowEntriesCloseTheDetail) {
    auto stats = RecordStats::create(20, 500.0);
    int64_t notify = 0;
    auto push = [&](int64_t id, int64_t ms) { stats->push_pkg(notify++, id, ms); };
    // One packet of every three lost, more often than the loss list holds.
    const int64_t gaps = static_cast<int64_t>(RecordStats::kLostEventsMax) + 10;
    push(0, kT0);
    // A step of 3 ids in 60 ms loses 2 packets, and the elapsed time allows for both. No callback
    // is set, so notify ids simply count packets.
    for (int64_t i = 1; i <= gaps; ++i) push(3 * i, kT0 + 60 * i);
    // Then more splits than are kept one by one: each closed by a repeat of
    // the last packet number more than an hour on (booked with 0 lost).
    constexpr int64_t kLeap = 3600001;
    const int64_t last_id = 3 * gaps, t0 = kT0 + 60 * gaps;
    const int64_t splits = static_cast<int64_t>(RecordStats::kClosedSplitsMax) + 3;
    // The first push repeats the last id and closes the open split; the second has the next id and
    // opens a new one. The split with the gaps is closed in the first round, and the one opened in
    // the last round is left to end_record(), which makes `splits` in total.
    for (int64_t s = 0; s < splits - 1; ++s) {
        push(last_id + s, t0 + (2 * s + 1) * kLeap);
        push(last_id + s + 1, t0 + (2 * s + 2) * kLeap);
    }
    stats->end_record();

    Json lost(record_stats_pkg_lost_json(stats.get()));
    ASSERT_NE(lost.root, nullptr);
    const cJSON* detail = member(lost.root, "detail");
    ASSERT_EQ(cJSON_GetArraySize(detail), static_cast<int>(RecordStats::kLostEventsMax) + 1);
    const cJSON* last = cJSON_GetArrayItem(detail, static_cast<int>(RecordStats::kLostEventsMax));
    EXPECT_EQ(keys(last), (std::vector<std::string>{"notifyId", "lostCount", "TimeStampMs", "overflowEvents",
                                                    "lastTimeStampMs"}));
    // 10 gaps of 2 beyond the list bound, then the repeats.
    EXPECT_EQ(member(last, "overflowEvents")->valuedouble, static_cast<double>(10 + splits - 1));
    EXPECT_EQ(member(last, "lostCount")->valuedouble, 20.0);
    // The overflow entry carries the stamp of the first event that found the list full.
    EXPECT_EQ(member(last, "TimeStampMs")->valuedouble,
              static_cast<double>(kT0 + 60 * (static_cast<int64_t>(RecordStats::kLostEventsMax) + 1)));
    double sum = 0;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, detail) sum += member(e, "lostCount")->valuedouble;
    EXPECT_EQ(member(lost.root, "allLost")->valuedouble, sum);
    EXPECT_EQ(sum, 2.0 * static_cast<double>(gaps));

    Json rate(record_stats_sample_rate_json(stats.get()));
    ASSERT_NE(rate.root, nullptr);
    const cJSON* rd = member(rate.root, "detail");
    ASSERT_EQ(cJSON_GetArraySize(rd), static_cast<int>(RecordStats::kClosedSplitsMax) + 1);
    const cJSON* fold = cJSON_GetArrayItem(rd, static_cast<int>(RecordStats::kClosedSplitsMax));
    EXPECT_EQ(keys(fold), (std::vector<std::string>{"sampleRate", "startTimeMs", "endTimeMs", "startNotifyId",
                                                    "endNotifyId", "overflowSplits"}));
    EXPECT_EQ(member(fold, "overflowSplits")->valuedouble, 3.0);
    EXPECT_EQ(member(fold, "endNotifyId")->valuedouble, static_cast<double>(notify - 1));
    // The last split holds a single packet, so its end is that packet's stamp.
    EXPECT_EQ(member(fold, "endTimeMs")->valuedouble, static_cast<double>(t0 + 2 * (splits - 1) * kLeap));
    // Gaps and repeats keep every run short, so all splits, folded ones included, report the
    // nominal rate.
    EXPECT_DOUBLE_EQ(member(rate.root, "sampleRate")->valuedouble, 500.0);
}
