// What kro stream publishes, without liblsl: stream identities and
// descriptions, marker texts, and blocks turned into physical samples with
// one LSL time stamp each (NaN for lost packets).
#include <gtest/gtest.h>

#include <cmath>

#include "head_params.h"
#include "stream_frame.h"

using namespace kro_cli;

namespace {

// Gives the one recording shape all tests here use: four EEG channels at 500 Hz in blocks of 10
// samples with a range of 187500 uV, and three accelerometer channels at 50 Hz with one sample per
// block. The check is an EXPECT because ASSERT needs a function that returns void.
RecordingLayout layout_4ch() {
    RecordingLayout l;
    std::string why;
    EXPECT_TRUE(make_layout(cli_test::head_params(4, 500, 10, 187500, 3, 50, 1), &l, &why)) << why;
    return l;
}

StreamIdentity identity(const std::string& head_mac) {
    StreamIdentity id;
    id.box_mac = "A1B2C3D4E500";
    id.box_id = "04C3D4E500";
    id.box_name = "box-sim0";
    id.hub_name = "lab";
    id.slot = 1;
    id.head_mac = head_mac;
    return id;
}

// A filled block stands for lost packets: it keeps its counts and time stamp but leaves both
// arrays empty. Callers change single fields afterwards to break the shape.
DataBlock block(int64_t stamp_ms, int eeg_n, int acc_n, bool filled) {
    DataBlock b;
    b.time_stamp = stamp_ms;
    b.filled = filled;
    b.eeg_ch = 4;
    b.eeg_n = eeg_n;
    b.acc_ch = 3;
    b.acc_n = acc_n;
    if (!filled) {
        // Even positions hold the digital maximum and odd ones the minimum, so the first two
        // channels of a sample show both ends of the scale.
        for (int i = 0; i < 4 * eeg_n; ++i) b.eeg.push_back(i % 2 == 0 ? 32767 : -32768);
        for (int i = 0; i < 3 * acc_n; ++i) b.acc.push_back(8191);
    }
    return b;
}

}  // namespace

TEST(StreamFrame, BlocksBecomePhysicalSamplesStampedFromTheBlockStamp) {
    const RecordingLayout l = layout_4ch();
    SampleChunk c;
    // The stamp is in milliseconds and the chunk's in seconds: 1000123 becomes 1000.123, and
    // sample 9 at 500 Hz lands on 1000.141.
    eeg_chunk(block(1000123, 10, 1, false), l, &c);
    ASSERT_EQ(c.channels, 4);
    ASSERT_EQ(c.samples(), 10u);
    ASSERT_EQ(c.values.size(), 40u);
    for (size_t s = 0; s < 10; ++s) EXPECT_NEAR(c.stamps[s], 1000.123 + static_cast<double>(s) / 500.0, 1e-9);
    // Digital range ends map onto the physical range ends, in uV.
    EXPECT_NEAR(c.values[0], 187500.0f, 0.5f);
    EXPECT_NEAR(c.values[1], -187500.0f, 0.5f);

    // The same chunk is reused, so the call must replace the 40 EEG values and ten stamps rather
    // than append to them.
    acc_chunk(block(2000000, 10, 1, false), l, &c);
    ASSERT_EQ(c.channels, 3);
    ASSERT_EQ(c.samples(), 1u);
    EXPECT_DOUBLE_EQ(c.stamps[0], 2000.0);
    // The digital maximum 8191 comes out as 4000 mG.
    EXPECT_NEAR(c.values[2], 4000.0f, 0.01f);

    // A lost packet's samples are missing, not zero, and keep their times.
    eeg_chunk(block(1000143, 10, 1, true), l, &c);
    ASSERT_EQ(c.samples(), 10u);
    for (float v : c.values) EXPECT_TRUE(std::isnan(v));
    EXPECT_NEAR(c.stamps[9], 1000.143 + 9 / 500.0, 1e-9);
}

// Each case starts from a block that fits and changes one property, so a wrong answer points to
// one rule.
TEST(StreamFrame, OnlyBlocksOfTheLayoutsShapeFit) {
    const RecordingLayout l = layout_4ch();
    struct Case {
        const char* what;
        DataBlock b;
        bool fits;
    };
    std::vector<Case> cases;
    cases.push_back({"whole block", block(0, 10, 1, false), true});
    cases.push_back({"fill block without arrays", block(0, 10, 1, true), true});
    cases.push_back({"no accelerometer samples", block(0, 10, 0, false), true});
    DataBlock b = block(0, 10, 1, false);
    b.eeg_ch = 2;
    cases.push_back({"other channel count", b, false});
    b = block(0, 10, 1, false);
    // Leaves 39 values where 4 channels of 10 samples need 40. Only a fill block may lack values.
    b.eeg.pop_back();
    cases.push_back({"short EEG array", b, false});
    b = block(0, 10, 1, false);
    b.acc_ch = 2;
    cases.push_back({"other accelerometer", b, false});
    b = block(0, 10, 1, true);
    // A fill block has no arrays whose size could contradict the count, so the length itself has
    // to be refused.
    b.eeg_n = kMaxBlockSamples + 1;
    cases.push_back({"absurd length", b, false});
    // Zero EEG samples make a block unusable even with accelerometer data present, while the
    // reverse case above fits.
    b = block(0, 0, 1, false);
    cases.push_back({"empty", b, false});
    for (const Case& c : cases) EXPECT_EQ(block_fits(c.b, l), c.fits) << c.what;
}

TEST(StreamFrame, StreamsDescribeTheirChannelsAndKeepTheirSourceAcrossRestarts) {
    const RecordingLayout l = layout_4ch();
    const StreamIdentity id = identity("00660A0B0C00");
    const OutletLayout eeg = eeg_outlet_spec(id, l), acc = acc_outlet_spec(id, l), mk = marker_outlet_spec(id);
    EXPECT_EQ(eeg.type, "EEG");
    EXPECT_EQ(eeg.rate, 500);
    ASSERT_EQ(eeg.channels.size(), 4u);
    EXPECT_EQ(eeg.channels[3].label, "EEG4");
    EXPECT_EQ(eeg.channels[0].unit, "microvolts");
    EXPECT_EQ(eeg.channels[0].type, "EEG");
    EXPECT_EQ(acc.rate, 50);
    ASSERT_EQ(acc.channels.size(), 3u);
    EXPECT_EQ(acc.channels[2].label, "ACC_Z");
    EXPECT_EQ(acc.channels[2].unit, "mG");
    EXPECT_EQ(mk.type, "Markers");
    // Markers come at irregular times, which LSL expresses as a nominal rate of 0.
    EXPECT_EQ(mk.rate, 0);
    EXPECT_TRUE(mk.strings);

    // The same box and head give the same ids every time; each stream and
    // each head has its own.
    EXPECT_EQ(eeg.source_id, eeg_outlet_spec(identity("00660A0B0C00"), l).source_id);
    // LSL receivers use the source id to find a stream again after its sender restarts, so a head
    // differing in one digit must not share it.
    EXPECT_NE(eeg.source_id, eeg_outlet_spec(identity("00660A0B0C01"), l).source_id);
    EXPECT_NE(eeg.source_id, acc.source_id);
    EXPECT_NE(eeg.source_id, mk.source_id);
    EXPECT_NE(eeg.source_id.find("A1B2C3D4E500"), std::string::npos);
    EXPECT_NE(eeg.source_id.find("00660A0B0C00"), std::string::npos);
    EXPECT_NE(eeg.name, acc.name);

    EXPECT_EQ(trigger_marker(1, 7), "trigger 1/7");
    EXPECT_EQ(loss_marker(3), "lost 3 packets");
}
