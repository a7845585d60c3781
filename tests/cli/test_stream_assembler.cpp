// The assembler between the library's blocks and the file: records per
// signal, gap filling, event placement, the length limit and sink failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "head_params.h"
#include "stream_assembler.h"

using namespace kro_cli;

namespace {

// Two EEG channels, 10 samples a packet at 500 Hz; three accelerometer axes,
// one sample a packet: 0.1 s records of 50 and 5 samples.
RecordingLayout test_layout() {
    ChannelParams p = cli_test::head_params(2, 500, 10, 10417, 3, 50, 1);
    RecordingLayout l;
    std::string why;
    EXPECT_TRUE(make_layout(p, &l, &why)) << why;
    return l;
}

class FakeSink : public SignalSink {
public:
    bool open(const RecordingLayout&, int64_t start_ms, std::string*) override {
        opened = true;
        start = start_ms;
        return true;
    }
    bool write_record(const std::vector<std::vector<int32_t>>& per_signal, std::string* err) override {
        if (fail_at >= 0 && static_cast<int>(records.size()) == fail_at) {
            *err = "disk full";
            return false;
        }
        records.push_back(per_signal);
        return true;
    }
    bool close(const std::vector<Annotation>& a, std::string*) override {
        closed = true;
        annotations = a;
        return true;
    }
    const char* format_label() const override { return "fake"; }

    // All values of one signal, records joined.
    std::vector<int32_t> signal(size_t i) const {
        std::vector<int32_t> v;
        for (const auto& r : records) v.insert(v.end(), r[i].begin(), r[i].end());
        return v;
    }

    bool opened = false, closed = false;
    int64_t start = 0;
    int fail_at = -1;
    std::vector<std::vector<std::vector<int32_t>>> records;
    std::vector<Annotation> annotations;
};

// Block `id` carries EEG value 1000 * id + 10 * sample + channel and
// accelerometer value 100 * id + axis, so every value tells where it belongs.
DataBlock block(int64_t id, int64_t ts, bool filled = false) {
    DataBlock b;
    b.notify_id = id;
    b.time_stamp = ts;
    b.pkg_id = 500 + id;
    b.filled = filled;
    b.eeg_ch = 2;
    b.eeg_n = 10;
    b.acc_ch = 3;
    b.acc_n = 1;
    for (int s = 0; s < 10; ++s)
        for (int c = 0; c < 2; ++c) b.eeg.push_back(filled ? 0 : static_cast<int32_t>(1000 * id + 10 * s + c));
    for (int c = 0; c < 3; ++c) b.acc.push_back(filled ? 0 : static_cast<int32_t>(100 * id + c));
    return b;
}

int64_t ts_of(int64_t id) { return 1700000000000 + 20 * id; }

const Annotation* find_text(const std::vector<Annotation>& a, const std::string& prefix) {
    for (const Annotation& x : a)
        if (x.text.rfind(prefix, 0) == 0) return &x;
    return nullptr;
}

}  // namespace

TEST(StreamAssembler, SplitsBlocksIntoRecordsPerSignalAndStopsAtTheLimit) {
    FakeSink sink;
    StreamAssembler a(test_layout(), sink, 2);
    for (int64_t id = 0; id < 12; ++id) ASSERT_TRUE(a.on_block(block(id, ts_of(id))));
    EXPECT_TRUE(a.done());
    ASSERT_TRUE(a.finish());
    EXPECT_TRUE(sink.closed);
    EXPECT_EQ(sink.start, ts_of(0));
    ASSERT_EQ(sink.records.size(), 2u);  // blocks 10 and 11 lie beyond the limit
    EXPECT_DOUBLE_EQ(a.duration_s(), 0.2);
    EXPECT_EQ(a.stats().first_pkg_id, 500);

    const std::vector<int32_t> ch1 = sink.signal(1);
    ASSERT_EQ(ch1.size(), 100u);
    for (int n = 0; n < 100; ++n) EXPECT_EQ(ch1[static_cast<size_t>(n)], 1000 * (n / 10) + 10 * (n % 10) + 1) << n;
    const std::vector<int32_t> z = sink.signal(4);
    ASSERT_EQ(z.size(), 10u);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(z[static_cast<size_t>(k)], 100 * k + 2);
}

TEST(StreamAssembler, GapsAreFilledWithZerosAndMarked) {
    struct Case {
        const char* name;
        std::vector<RecordEvent> events;  // after blocks 0..4
        const char* text;
        int64_t zero_packets;
    };
    std::vector<RecordEvent> fill_by_library = {RecordEvent{LossEvent{4, 3, 80}}};
    for (int64_t id = 5; id < 8; ++id) fill_by_library.push_back(RecordEvent{block(id, ts_of(id), true)});
    fill_by_library.push_back(RecordEvent{block(8, ts_of(8))});
    const Case cases[] = {
        {"the library fills", fill_by_library, "Packet loss: 3 packets zero-filled", 3},
        {"notify ids jump", {RecordEvent{block(8, ts_of(8))}}, "Data gap: 3 packets zero-filled", 3},
        // Five minutes of silence: the library books it without an estimate.
        {"long silence", {RecordEvent{block(5, ts_of(4) + 300000)}}, "Data gap: 14999 packets zero-filled", 14999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSink sink;
        StreamAssembler a(test_layout(), sink, 0);
        for (int64_t id = 0; id < 5; ++id) ASSERT_TRUE(a.on_block(block(id, ts_of(id))));
        for (const RecordEvent& e : c.events) {
            if (auto* b = std::get_if<DataBlock>(&e)) {
                ASSERT_TRUE(a.on_block(*b));
            } else if (auto* l = std::get_if<LossEvent>(&e)) {
                a.on_loss(*l);
            }
        }
        // Blocks up to a whole number of records after the gap.
        const int64_t last = std::get<DataBlock>(c.events.back()).notify_id;
        for (int64_t id = last + 1; id < last + 10; ++id) ASSERT_TRUE(a.on_block(block(id, ts_of(id))));
        ASSERT_TRUE(a.finish());

        EXPECT_EQ(a.stats().filled_packets, c.zero_packets);
        ASSERT_EQ(sink.annotations.size(), 1u);
        const Annotation& g = sink.annotations[0];
        EXPECT_EQ(g.text, c.text);
        EXPECT_DOUBLE_EQ(g.onset_s, 0.1);
        EXPECT_DOUBLE_EQ(g.duration_s, c.zero_packets * 0.02);
        const std::vector<int32_t> ch0 = sink.signal(0);
        const size_t gap_end = static_cast<size_t>(50 + 10 * c.zero_packets);
        ASSERT_GE(ch0.size(), gap_end + 10);
        EXPECT_EQ(ch0[49], 4000 + 90);
        EXPECT_TRUE(std::all_of(ch0.begin() + 50, ch0.begin() + static_cast<std::ptrdiff_t>(gap_end),
                                [](int32_t v) { return v == 0; }));
        // The block after the gap follows the zeros directly.
        EXPECT_EQ(ch0[gap_end], 1000 * last);
    }
}

TEST(StreamAssembler, TriggersAreTimedFromTheLastBlockFromTheHead) {
    FakeSink sink;
    StreamAssembler a(test_layout(), sink, 3);  // 0.3 s
    a.on_trigger(TriggerEvent{ts_of(0), 1, 1});  // before any block: nowhere to put it
    for (int64_t id = 0; id < 9; ++id) ASSERT_TRUE(a.on_block(block(id, ts_of(id) + (id == 8 ? 6 : 0))));
    // Block 8 arrived 6 ms late; the trigger is converted through its stamp.
    a.on_trigger(TriggerEvent{ts_of(8) + 6 + 7, 3, 200});
    // A zero block after it does not move the reference.
    ASSERT_TRUE(a.on_block(block(9, ts_of(9) + 500, true)));
    a.on_trigger(TriggerEvent{ts_of(8) + 6 + 9, 4, 1});
    a.on_trigger(TriggerEvent{ts_of(8) + 6 + 200, 5, 1});  // after the end of the file
    for (int64_t id = 10; id < 15; ++id) ASSERT_TRUE(a.on_block(block(id, ts_of(id))));
    ASSERT_TRUE(a.finish());

    ASSERT_EQ(sink.annotations.size(), 2u);
    EXPECT_EQ(sink.annotations[0].text, "Trigger type=3 value=200");
    EXPECT_NEAR(sink.annotations[0].onset_s, 8 * 0.02 + 0.007, 1e-9);
    EXPECT_LT(sink.annotations[0].duration_s, 0);
    EXPECT_NEAR(sink.annotations[1].onset_s, 8 * 0.02 + 0.009, 1e-9);
    EXPECT_EQ(a.stats().triggers, 2);
    EXPECT_EQ(a.stats().triggers_outside, 2);
}

TEST(StreamAssembler, IgnoresRepeatedAndMisshapenBlocksAndClipsOutOfRangeValues) {
    FakeSink sink;
    StreamAssembler a(test_layout(), sink, 1);
    ASSERT_TRUE(a.on_block(block(0, ts_of(0))));
    DataBlock twice = block(0, ts_of(0));
    ASSERT_TRUE(a.on_block(twice));
    DataBlock wrong = block(1, ts_of(1));
    wrong.eeg_ch = 4;  // a head with another channel count
    ASSERT_TRUE(a.on_block(wrong));
    DataBlock loud = block(1, ts_of(1));
    loud.acc[0] = 9000;
    loud.acc[1] = -9000;
    ASSERT_TRUE(a.on_block(loud));
    // Packet 501 once more, delivered as block 2: the blocks after it move up.
    DataBlock again = block(1, ts_of(2));
    again.notify_id = 2;
    ASSERT_TRUE(a.on_block(again));
    for (int64_t id = 3; id < 6; ++id) {
        DataBlock b = block(id - 1, ts_of(id));
        b.notify_id = id;
        ASSERT_TRUE(a.on_block(b));
    }
    ASSERT_TRUE(a.finish());
    EXPECT_EQ(a.stats().blocks_ignored, 3);
    EXPECT_EQ(a.stats().filled_packets, 0);
    EXPECT_EQ(a.stats().clipped_samples, 2);
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_EQ(sink.signal(2)[1], 8191);
    EXPECT_EQ(sink.signal(3)[1], -8192);
    const std::vector<int32_t> ch0 = sink.signal(0);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(ch0[static_cast<size_t>(10 * k)], 1000 * k) << k;  // each packet once
}

TEST(StreamAssembler, ShortRecordingIsPaddedToOneRecordAndALongerOneLosesOnlyItsTail) {
    {
        FakeSink sink;
        StreamAssembler a(test_layout(), sink, 0);
        ASSERT_TRUE(a.on_block(block(0, ts_of(0))));
        ASSERT_TRUE(a.finish());
        ASSERT_EQ(sink.records.size(), 1u);
        const std::vector<int32_t> ch0 = sink.signal(0);
        EXPECT_EQ(ch0[9], 90);
        EXPECT_TRUE(std::all_of(ch0.begin() + 10, ch0.end(), [](int32_t v) { return v == 0; }));
        const Annotation* pad = find_text(sink.annotations, "End of data");
        ASSERT_NE(pad, nullptr);
        EXPECT_DOUBLE_EQ(pad->onset_s, 0.02);
    }
    {
        FakeSink sink;
        StreamAssembler a(test_layout(), sink, 0);
        for (int64_t id = 0; id < 7; ++id) ASSERT_TRUE(a.on_block(block(id, ts_of(id))));
        ASSERT_TRUE(a.finish());
        EXPECT_EQ(sink.records.size(), 1u);
        EXPECT_TRUE(sink.annotations.empty());
    }
    {
        FakeSink sink;  // nothing arrived: nothing opened, nothing to close
        StreamAssembler a(test_layout(), sink, 0);
        EXPECT_TRUE(a.finish());
        EXPECT_FALSE(sink.opened);
    }
}

TEST(StreamAssembler, ReportsAFailingSink) {
    FakeSink sink;
    sink.fail_at = 1;
    StreamAssembler a(test_layout(), sink, 0);
    bool ok = true;
    int64_t id = 0;
    // The file opens once the start is fitted (kFitSpanS of blocks).
    for (; id < 1000 && ok; ++id) ok = a.on_block(block(id, ts_of(id)));
    EXPECT_FALSE(ok);
    EXPECT_EQ(a.error(), "disk full");
    EXPECT_FALSE(a.on_block(block(id, ts_of(id))));
    EXPECT_FALSE(a.finish());
    EXPECT_TRUE(sink.closed);  // what was written is still closed properly
    EXPECT_EQ(sink.records.size(), 1u);
}

// The file starts at the time of sample 0 on a line fitted through the block
// stamps: a late first block (arrival jitter, or a stamp one packet late), a
// jittery stream or a sample clock 500 ppm fast all leave the start within a
// millisecond of the truth.
TEST(StreamAssembler, FileStartsAtTheFittedTimeOfSampleZero) {
    struct Case {
        const char* what;
        double ppm;
        int64_t first_late_ms;
        int jitter_ms;  // stamps late by 0..jitter_ms, pseudo-random
    };
    const Case cases[] = {
        {"on time", 0, 0, 0},
        {"first block one packet late", 0, 20, 0},
        {"jitter and a late first block", 0, 7, 3},
        {"clock 500 ppm fast", 500, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSink sink;
        StreamAssembler a(test_layout(), sink, 0);
        uint32_t seed = 12345;
        for (int64_t id = 0; id < 400; ++id) {
            seed = seed * 1103515245u + 12345u;
            const int64_t jitter = c.jitter_ms > 0 ? static_cast<int64_t>((seed >> 16) % (c.jitter_ms + 1)) : 0;
            const double exact = static_cast<double>(ts_of(0)) + 20.0 * static_cast<double>(id) / (1 + c.ppm * 1e-6);
            const int64_t ts = std::llround(exact) + jitter + (id == 0 ? c.first_late_ms : 0);
            ASSERT_TRUE(a.on_block(block(id, ts)));
        }
        ASSERT_TRUE(a.finish());
        EXPECT_LE(std::llabs(sink.start - ts_of(0)), 1 + c.jitter_ms / 2) << sink.start - ts_of(0);
        EXPECT_EQ(a.stats().first_time_stamp, sink.start);
    }
}
