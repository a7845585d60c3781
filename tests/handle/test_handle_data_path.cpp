// Acquisition through a handle on a simulated box: recording start, sample
// conversion, notify ids, packet losses and their filling, time stamps, the
// data time-out and the statistics reports.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "frame_builder.h"
#include "handle_fixture.h"

using ht::Block;
using ht::Harness;
using ht::Recorder;

namespace {

// A handle on a connected head, ready to start.
struct AcqHarness : Harness {
    // The constructor uses EXPECT because a gtest ASSERT returns from its function, which a
    // constructor cannot do. A head that does not connect is therefore recorded as a failure and
    // the test body still runs.
    explicit AcqHarness(kro_sim::BoxConfig cfg = {}) : Harness(cfg) {
        open();
        EXPECT_TRUE(wait_head_connected(true));
    }
    // The start command must reach the box within 2 s. A failed ASSERT here leaves only this
    // helper; the calling test goes on to its own waits.
    void start() {
        ASSERT_EQ(handle->start_acq(), e_kro_sdk_ok);
        ASSERT_TRUE(box.wait_command("AT+start_acq\r\n", 2000));
    }
    // The number of stops is read before stop_acq, since the callback may come before the wait
    // begins; waiting for one more also works when earlier stops are already recorded. Tests read
    // the final blocks and the closed statistics after this.
    void stop_and_wait() {
        const size_t stops = Recorder::get().count("rec_stop");
        EXPECT_EQ(handle->stop_acq(), e_kro_sdk_ok);
        EXPECT_TRUE(Recorder::get().wait_count("rec_stop", stops + 1, 3000));
    }
};

// Owns one parsed report and frees it at scope end, so the pointers get() returns must not outlive
// it. doc is null when the text is not valid JSON, and get() then returns null too.
struct Json {
    explicit Json(const char* text) : doc(cJSON_Parse(text)) {}
    ~Json() { cJSON_Delete(doc); }
    const cJSON* get(const char* key) const { return cJSON_GetObjectItemCaseSensitive(doc, key); }
    cJSON* doc;
};

}  // namespace

TEST(HandleDataPath, FirstPacketIsDroppedThenRecordStartsWithNotifyIdZero) {
    AcqHarness t;
    t.start();
    Recorder& r = Recorder::get();
    ASSERT_TRUE(r.wait_blocks(3, 3000));
    const std::vector<int64_t> sent = t.box.sent_pkg_ids();
    const std::vector<Block> blocks = r.all_blocks();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(blocks[0].pkg_id, sent[1]);  // sent[0] was dropped
    EXPECT_EQ(blocks[0].notify_id, 0);
    EXPECT_EQ(blocks[1].notify_id, 1);
    EXPECT_EQ(t.handle->acq_start_time(), blocks[0].time_stamp);
    const auto kinds = r.kinds();
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], "rec_start");
    EXPECT_EQ(kinds[1], "data");
    // Inside the start callback the new start time is already readable.
    EXPECT_EQ(r.all_events()[0].a, blocks[0].time_stamp);
}

TEST(HandleDataPath, SamplesArriveExactly) {
    kro_sim::BoxConfig cfg;
    cfg.signal.kind = kro_sim::SignalKind::edges;
    AcqHarness t(cfg);
    t.start();
    ASSERT_TRUE(Recorder::get().wait_blocks(40, 5000));
    t.stop_and_wait();
    std::set<int32_t> eeg_seen, acc_seen;
    for (const Block& b : Recorder::get().all_blocks()) {
        ASSERT_EQ(b.eeg_ch, 4);
        ASSERT_EQ(b.eeg_count, 10);
        ASSERT_EQ(b.acc_ch, 3);
        ASSERT_EQ(b.acc_count, 1);
        for (int s = 0; s < b.eeg_count; ++s)
            for (int c = 0; c < b.eeg_ch; ++c) {
                // Samples are interleaved by channel: with 4 channels, sample 2 of channel 1 is at
                // 2 * 4 + 1 = 9.
                const int32_t v = b.eeg[static_cast<size_t>(s * b.eeg_ch + c)];
                ASSERT_EQ(v, t.box.expected_eeg(b.pkg_id, s, c)) << "pkg " << b.pkg_id;
                eeg_seen.insert(v);
            }
        for (int s = 0; s < b.acc_count; ++s)
            for (int c = 0; c < b.acc_ch; ++c) {
                const int32_t v = b.acc[static_cast<size_t>(s * b.acc_ch + c)];
                ASSERT_EQ(v, t.box.expected_acc(b.pkg_id, s, c)) << "pkg " << b.pkg_id;
                acc_seen.insert(v);
            }
    }
    // Raw 0x0000, 0x8000 and 0xFFFF, and an accelerometer 0xFFFF.
    EXPECT_TRUE(eeg_seen.count(-32768));
    // EEG values are raw minus 32768, so 0x8000 gives 0 and 0xFFFF gives 32767. The accelerometer
    // value is read as a signed 16-bit number instead, so its 0xFFFF gives -1.
    EXPECT_TRUE(eeg_seen.count(0));
    EXPECT_TRUE(eeg_seen.count(32767));
    EXPECT_TRUE(acc_seen.count(-1));
}

TEST(HandleDataPath, EveryAcquisitionStartsAtNotifyIdZero) {
    AcqHarness t;
    Recorder& r = Recorder::get();
    for (int round = 0; round < 2; ++round) {
        // Clearing the recorder in each round makes front() the first block of this round and lets
        // the single rec_start count hold for the second round as well.
        r.reset();
        t.start();
        ASSERT_TRUE(r.wait_blocks(5, 3000));
        t.stop_and_wait();
        const std::vector<Block> blocks = r.all_blocks();
        EXPECT_EQ(blocks.front().notify_id, 0) << "round " << round;
        for (size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].notify_id, static_cast<int64_t>(i));
        EXPECT_EQ(r.count("rec_start"), 1u);
    }
}

TEST(HandleDataPath, GapsAreReportedAndFilled) {
    for (const ht::LossAnswer answer : {ht::LossAnswer::decline, ht::LossAnswer::fill}) {
        SCOPED_TRACE(answer == ht::LossAnswer::fill ? "fill" : "decline");
        AcqHarness t;
        Recorder& r = Recorder::get();
        r.loss_answer = answer;
        t.start();
        ASSERT_TRUE(r.wait_blocks(5, 3000));
        t.box.drop_next_packets(3);
        ASSERT_TRUE(r.wait_count("lost", 1, 3000));
        // Wait past the gap: the checks below need the block before it, up to three fills and the
        // first real block after it.
        ASSERT_TRUE(r.wait_blocks(r.all_blocks().size() + 5, 3000));
        t.stop_and_wait();

        const std::vector<Block> blocks = r.all_blocks();
        ht::Event lost;
        for (const auto& e : r.all_events())
            if (e.kind == "lost") lost = e;
        EXPECT_EQ(lost.b, 3);                     // packets missing
        // Counting 20 ms a packet, three missing ones put their neighbours 4 * 20 = 80 ms apart,
        // so the bound of 60 leaves one packet time of slack.
        EXPECT_GE(lost.c, 3 * 20);                // ms between the packets around the gap
        // last_notify_id is the notify id of the block before the gap.
        size_t gap = 0;
        while (gap < blocks.size() && blocks[gap].notify_id != lost.a) ++gap;
        // If no block carries that notify id, gap ends at blocks.size() and this assertion stops
        // the test before the indexing below. gap + 4 is the furthest index derived from it.
        ASSERT_LT(gap + 4, blocks.size());
        const std::vector<int64_t> sent = t.box.sent_pkg_ids();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), blocks[gap].pkg_id + 1), 0);  // really a gap there

        // Say the block before the gap has pkg id 7 and notify id 6. Filled, ids 8, 9 and 10 come
        // as notify ids 7, 8 and 9 and the real packet 11 gets 10; declined, packet 11 follows
        // directly with notify id 7.
        if (answer == ht::LossAnswer::fill) {
            // Three zero blocks continue the numbering; ids stay gapless.
            for (size_t i = 1; i <= 3; ++i) {
                const Block& f = blocks[gap + i];
                EXPECT_EQ(f.pkg_id, blocks[gap].pkg_id + static_cast<int64_t>(i));
                EXPECT_TRUE(std::all_of(f.eeg.begin(), f.eeg.end(), [](int32_t v) { return v == 0; }));
                // all_of is true for an empty vector, so the size check is what proves that a fill
                // carries a full block: 4 channels * 10 samples = 40 values.
                EXPECT_EQ(f.eeg.size(), 40u);
                EXPECT_GE(f.time_stamp, blocks[gap].time_stamp);
            }
            EXPECT_EQ(blocks[gap + 4].pkg_id, blocks[gap].pkg_id + 4);
            for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].notify_id, static_cast<int64_t>(i));
        } else {
            // Declined: no fill blocks, the numbering still has no hole.
            EXPECT_EQ(blocks[gap + 1].pkg_id, blocks[gap].pkg_id + 4);
            EXPECT_EQ(blocks[gap + 1].notify_id, blocks[gap].notify_id + 1);
        }
        // The statistics booked the loss either way.
        Json lost_report(t.handle->pkg_lost_report());
        ASSERT_NE(lost_report.doc, nullptr);
        EXPECT_EQ(lost_report.get("allLost")->valueint, 3);
    }
}

TEST(HandleDataPath, StampsNeverGoBackAndFollowTheApplicationClock) {
    AcqHarness t;
    Recorder& r = Recorder::get();
    t.start();
    ASSERT_TRUE(r.wait_blocks(20, 3000));
    const std::vector<Block> before = r.all_blocks();
    for (size_t i = 1; i < before.size(); ++i) EXPECT_GE(before[i].time_stamp, before[i - 1].time_stamp);
    const int64_t now = ht::test_clock();
    EXPECT_LE(before.back().time_stamp, now + 100);
    EXPECT_GE(before.back().time_stamp, now - 2000);

    // The application clock jumps back an hour: the stamps follow it.
    ht::clock_shift() = -3600000;
    const size_t n = before.size();
    ASSERT_TRUE(r.wait_blocks(n + 20, 3000));
    t.stop_and_wait();
    const std::vector<Block> after = r.all_blocks();
    const int64_t shifted_now = ht::test_clock();
    EXPECT_LE(after.back().time_stamp, shifted_now + 100);
    EXPECT_GE(after.back().time_stamp, shifted_now - 2000);
    // The step back by an hour may fall on block n or on n + 1, because a block can still be
    // stamped before the shift takes effect. The first pair compared is n + 1 and n + 2, after the
    // step.
    for (size_t i = n + 2; i < after.size(); ++i) EXPECT_GE(after[i].time_stamp, after[i - 1].time_stamp);
}

TEST(HandleDataPath, DataTimeoutRepeatsUntilStop) {
    AcqHarness t;
    Recorder& r = Recorder::get();
    t.handle->register_record_timeout_notify(300, &ht::on_timeout);
    t.start();
    ASSERT_TRUE(r.wait_blocks(5, 3000));
    t.box.go_silent();
    ASSERT_TRUE(r.wait_count("timeout", 3, 5000));
    EXPECT_EQ(t.handle->stop_acq(), e_kro_sdk_ok);
    const std::vector<Block> blocks = r.all_blocks();
    std::vector<int64_t> reported;
    for (const auto& e : r.all_events())
        if (e.kind == "timeout") reported.push_back(e.a);
    // Every report names the time of the last block, not of the last report.
    for (int64_t ms : reported) {
        EXPECT_GE(ms, blocks.back().time_stamp - 50);
        EXPECT_LE(ms, blocks.back().time_stamp + 250);
        EXPECT_EQ(ms, reported.front());
    }
    // Counted after stop_acq has returned. The 1000 ms sleep spans more than three periods of 300
    // ms, so a time-out still running would raise the count.
    const size_t count = r.count("timeout");
    wq_sleep_ms(1000);
    EXPECT_EQ(r.count("timeout"), count);
    t.box.resume();
}

TEST(HandleDataPath, ReportsBeforeDuringAndAfter) {
    AcqHarness t;
    Recorder& r = Recorder::get();
    EXPECT_STREQ(t.handle->sample_rate_report(), "{}");
    EXPECT_STREQ(t.handle->pkg_lost_report(), "{}");
    t.start();
    ASSERT_TRUE(r.wait_blocks(5, 3000));
    t.box.drop_next_packets(2);
    ASSERT_TRUE(r.wait_count("lost", 1, 3000));
    {
        // During: the open split is not reported yet.
        Json rate(t.handle->sample_rate_report());
        ASSERT_NE(rate.doc, nullptr);
        EXPECT_TRUE(cJSON_IsNull(rate.get("sampleRate")));
        EXPECT_EQ(cJSON_GetArraySize(rate.get("detail")), 0);
        Json lost(t.handle->pkg_lost_report());
        // The loss callback has already fired, yet the report shows 0: losses enter it with their
        // split, which the stop below closes.
        EXPECT_EQ(lost.get("allLost")->valueint, 0);
        EXPECT_EQ(cJSON_GetArraySize(lost.get("detail")), 0);
    }
    t.stop_and_wait();
    Json rate(t.handle->sample_rate_report());
    ASSERT_EQ(cJSON_GetArraySize(rate.get("detail")), 1);
    const cJSON* split = cJSON_GetArrayItem(rate.get("detail"), 0);
    EXPECT_EQ(cJSON_GetObjectItem(split, "sampleRate")->valuedouble, rate.get("sampleRate")->valuedouble);
    EXPECT_EQ(cJSON_GetObjectItem(split, "startNotifyId")->valueint, 0);
    // Read through valuedouble because cJSON's valueint is an int and saturates on millisecond
    // time stamps, while a double holds them exactly.
    EXPECT_EQ(static_cast<int64_t>(cJSON_GetObjectItem(split, "startTimeMs")->valuedouble),
              r.all_blocks().front().time_stamp);
    Json lost(t.handle->pkg_lost_report());
    EXPECT_EQ(lost.get("allLost")->valueint, 2);
    ASSERT_EQ(cJSON_GetArraySize(lost.get("detail")), 1);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(lost.get("detail"), 0), "lostCount")->valueint, 2);
}

TEST(HandleDataPath, NoDataCallbackStillCountsAndLogs) {
    AcqHarness t;
    ht::LogLines log;
    t.handle->register_data_notify(nullptr);
    t.start();
    ASSERT_TRUE(Recorder::get().wait_count("rec_start", 1, 3000));
    // With no data callback there are no recorded blocks to wait for, so the log line is polled,
    // for at most 3 s. The repeated line shows that packets are still processed.
    const int64_t end = get_cur_time_ms() + 3000;
    while (log.count("serial_task: recv eeg msg but cb null") < 5 && get_cur_time_ms() < end) wq_sleep_ms(20);
    t.stop_and_wait();
    EXPECT_GE(log.count("serial_task: recv eeg msg but cb null"), 5u);
    EXPECT_TRUE(Recorder::get().all_blocks().empty());
    Json rate(t.handle->sample_rate_report());
    EXPECT_EQ(cJSON_GetArraySize(rate.get("detail")), 1);
}

TEST(HandleDataPath, MalformedCapturePacketsAreRejected) {
    AcqHarness t;
    Recorder& r = Recorder::get();
    t.start();
    ASSERT_TRUE(r.wait_blocks(3, 3000));
    // Damaged, cut short, and taken by the bypass value.
    t.box.damage_next_packets(kro_sim::FrameFault::bad_crc, 1);
    // A rejected packet shows up as a loss once a later good one arrives. Waiting here before the
    // next damage keeps the two faults as separate gaps; side by side they would be one gap and
    // one callback.
    ASSERT_TRUE(r.wait_count("lost", 1, 3000));
    t.box.damage_next_packets(kro_sim::FrameFault::short_payload, 1);
    ASSERT_TRUE(r.wait_count("lost", 2, 3000));
    const size_t n = r.all_blocks().size();
    t.box.damage_next_packets(kro_sim::FrameFault::no_check, 3);
    ASSERT_TRUE(r.wait_blocks(n + 6, 3000));
    EXPECT_EQ(r.count("lost"), 2u);  // the 0xEDDE frames were taken
    // A packet announcing more samples than it carries, and packets whose
    // rate or length is 0: no crash, the stream goes on.
    Q5CaptureSpec desc = q5_capture_spec_for_head(102, 999999, 0);
    std::vector<uint8_t> payload = q5_build_capture_payload(desc);
    payload[23] = 0xFF;  // eeg_sampleLen 255 with 10 samples' worth of bytes
    t.box.send_frame(e_wq_msg_acq_pkg, payload);
    desc.eeg_sample_rate = 0;
    t.box.send_frame(e_wq_msg_acq_pkg, q5_build_capture_payload(desc));
    Q5CaptureSpec empty = q5_capture_spec_for_head(102, 999999, 0);
    empty.eeg_sample_len = 0;
    empty.acc_sample_len = 0;
    empty.eeg.clear();
    empty.acc.clear();
    t.box.send_frame(e_wq_msg_acq_pkg, q5_build_capture_payload(empty));
    const size_t m = r.all_blocks().size();
    ASSERT_TRUE(r.wait_blocks(m + 10, 3000));
    t.stop_and_wait();
    for (const Block& b : r.all_blocks()) {
        // Whatever was delivered must carry exactly as many values as its channel and sample
        // counts announce, and the packet claiming 255 samples must not be among the blocks.
        EXPECT_EQ(b.eeg.size(), static_cast<size_t>(b.eeg_ch) * b.eeg_count);
        EXPECT_NE(b.eeg_count, 255);
    }
}

TEST(HandleDataPath, HeadTypeWithoutConfiguration) {
    kro_sim::BoxConfig cfg;
    cfg.head_type = 34;
    AcqHarness t(cfg);
    Recorder& r = Recorder::get();
    t.start();
    ASSERT_TRUE(r.wait_blocks(5, 3000));
    t.stop_and_wait();
    for (const Block& b : r.all_blocks()) {
        EXPECT_EQ(b.eeg_ch, 0);
        EXPECT_EQ(b.acc_ch, 0);
        EXPECT_TRUE(b.eeg.empty());
    }
    // No packet duration: no statistics rather than invented ones.
    EXPECT_STREQ(t.handle->sample_rate_report(), "{}");
    EXPECT_STREQ(t.handle->pkg_lost_report(), "{}");
}

TEST(HandleDataPath, StopInsideTheDataCallback) {
    AcqHarness t;
    Recorder& r = Recorder::get();
    {
        // The hook is set under the recorder's mutex because the callbacks that use it may run on
        // the worker thread. The scope ends before start(), so the lock is not held while they
        // run.
        std::lock_guard<std::mutex> lk(r.mu);
        r.hook = [](KroHandle* h, const KroNotifyData* d) {
            if (d->notify_id == 3) h->stop_acq();
        };
    }
    t.start();
    ASSERT_TRUE(r.wait_count("rec_stop", 1, 3000));
    wq_sleep_ms(200);
    const std::vector<Block> blocks = r.all_blocks();
    // Notify ids 0 to 3 make four blocks. The stop comes from within the callback for id 3, so a
    // fifth block in the 200 ms after rec_stop would mean that delivery went on after it.
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks.back().notify_id, 3);
    EXPECT_EQ(r.kinds().back(), "rec_stop");
}

TEST(HandleDataPath, CallbacksSwitchedOnAndOffWhileStreaming) {
    AcqHarness t;
    Recorder& r = Recorder::get();
    t.start();
    ASSERT_TRUE(r.wait_blocks(2, 3000));
    // The loss callback changes on a cycle of 3 and the others on a cycle of 2, so each
    // combination of the two comes up within 6 steps. The short sleep in each hundredth step lets
    // packets arrive between the changes.
    for (int i = 0; i < 2000; ++i) {
        t.handle->register_data_notify(i % 2 ? &ht::on_data : nullptr);
        t.handle->register_pkg_lost_notify(i % 3 ? &ht::on_lost : nullptr);
        t.handle->register_record_notify(i % 2 ? &ht::on_rec_start : nullptr, i % 2 ? &ht::on_rec_stop : nullptr);
        t.handle->register_trigger_notify(i % 2 ? &ht::on_trigger : nullptr);
        if (i % 100 == 0) wq_sleep_ms(5);
    }
    t.handle->register_data_notify(&ht::on_data);
    t.handle->register_record_notify(&ht::on_rec_start, &ht::on_rec_stop);
    const size_t n = r.all_blocks().size();
    ASSERT_TRUE(r.wait_blocks(n + 3, 3000));
    for (const Block& b : r.all_blocks()) EXPECT_EQ(b.eeg.size(), 40u);
}

TEST(HandleDataPath, DisconnectWhileStreaming) {
    AcqHarness t;
    t.start();
    ASSERT_TRUE(Recorder::get().wait_blocks(5, 3000));
    // Connecting already sends a stop to the box, so the earlier commands are cleared; the stop
    // awaited below then has to come from close().
    t.box.clear_commands();
    t.close();
    EXPECT_TRUE(t.box.wait_command("AT+stop_acq\r\n", 2000));
}

TEST(HandleDataPath, TriggersArriveOnceOnTheApplicationClock) {
    AcqHarness t;
    Recorder& r = Recorder::get();
    t.start();
    ASSERT_TRUE(r.wait_blocks(5, 3000));
    t.box.send_trigger(1, 7);
    ASSERT_TRUE(r.wait_count("trigger", 1, 3000));
    // The next message repeats the first trigger; only the new one is reported.
    t.box.send_trigger(2, 9);
    ASSERT_TRUE(r.wait_count("trigger", 2, 3000));
    wq_sleep_ms(200);
    const int64_t now = ht::test_clock();
    std::vector<ht::Event> triggers;
    for (const auto& e : r.all_events())
        if (e.kind == "trigger") triggers.push_back(e);
    ASSERT_EQ(triggers.size(), 2u);
    // b and c are the two arguments given to send_trigger; a is the time stamp, which must lie
    // after the acquisition start and may run at most 1 s ahead of the clock read above.
    EXPECT_EQ(triggers[0].b, 1);
    EXPECT_EQ(triggers[0].c, 7);
    EXPECT_EQ(triggers[1].b, 2);
    EXPECT_EQ(triggers[1].c, 9);
    for (const auto& e : triggers) {
        EXPECT_GT(e.a, t.handle->acq_start_time());
        EXPECT_LE(e.a, now + 1000);
        EXPECT_TRUE(e.on_worker);
    }
    EXPECT_LE(triggers[0].a, triggers[1].a);
    t.stop_and_wait();
}

// A packet the box sent twice is delivered twice (the box did send it) and
// booked as a gap of 0; a packet overtaken by its successor is counted lost
// once, when the successor comes, filled, and then dropped when it arrives
// late, so the application never sees its slot twice and the packet after it
// is not counted lost again.
TEST(HandleDataPath, DuplicatedAndOvertakenPackets) {
    struct Case {
        const char* name;
        void (*inject)(kro_sim::BoxLogic&);
        int lost_calls;       // loss callbacks
        int all_lost;         // "allLost" of the report
        int zero_events;      // report events with "lostCount" 0
        int repeated_blocks;  // real blocks whose pkg id is not above the previous one's
    };
    // Sent as 6, 7, 7, 8, the second 7 is delivered again: one repeat, one entry with lostCount 0,
    // no loss. Sent as 6, 8, 7, 9, the 8 reports 7 as missing, a zero block takes its slot and the
    // late 7 is dropped: one loss, no repeat.
    const Case cases[] = {
        {"duplicate", [](kro_sim::BoxLogic& b) { b.duplicate_next_packets(1); }, 0, 0, 1, 1},
        {"overtaken", [](kro_sim::BoxLogic& b) { b.reorder_next_packets(1); }, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqHarness t;
        Recorder& r = Recorder::get();
        r.loss_answer = ht::LossAnswer::fill;
        t.start();
        ASSERT_TRUE(r.wait_blocks(5, 3000));
        c.inject(t.box);
        ASSERT_TRUE(r.wait_blocks(r.all_blocks().size() + 10, 3000));
        t.stop_and_wait();

        EXPECT_EQ(r.count("lost"), static_cast<size_t>(c.lost_calls));
        int repeated = 0;
        int64_t prev = -1;
        const std::vector<Block> blocks = r.all_blocks();
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].notify_id, static_cast<int64_t>(i));
            // A fill is recognised by its zeros, so real blocks need at least one nonzero sample.
            // It updates prev without being counted, so a real packet delivered for a slot already
            // filled would count as repeated.
            const bool fill = std::all_of(blocks[i].eeg.begin(), blocks[i].eeg.end(), [](int32_t v) { return v == 0; });
            if (fill) {
                prev = blocks[i].pkg_id;
                continue;
            }
            if (blocks[i].pkg_id <= prev) ++repeated;
            prev = blocks[i].pkg_id;
        }
        EXPECT_EQ(repeated, c.repeated_blocks);
        Json lost(t.handle->pkg_lost_report());
        ASSERT_NE(lost.doc, nullptr);
        EXPECT_EQ(lost.get("allLost")->valueint, c.all_lost);
        int zero = 0;
        const cJSON* e = nullptr;
        cJSON_ArrayForEach(e, lost.get("detail")) zero += cJSON_GetObjectItem(e, "lostCount")->valueint == 0;
        EXPECT_EQ(zero, c.zero_events);
    }
}
