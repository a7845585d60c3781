// The builder produces what a receiver decodes back; options do what they say.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "frame_builder.h"
#include "protocol_test_util.h"
#include "q5_protocol.h"

namespace {

uint32_t frame_length_field(const std::vector<uint8_t>& f) { return q5_rd_u32(f.data() + 16); }
// The check is the 16-bit value that starts four bytes before the end of the frame, so two more
// bytes follow it.
uint16_t check_field(const std::vector<uint8_t>& f) {
    return q5_rd_u16(f.data() + f.size() - 4);
}

TEST(FrameBuilder, CapturePacketSamplePacking) {
    // Four-channel head, 10 EEG instants and one accelerometer instant.
    Q5CaptureSpec s = q5_capture_spec_for_head(102, 7, 1000);
    // Four channels times ten instants make 40 values; with the three accelerometer values the
    // payload is 37 + 2 * 43 = 123 bytes, and 26 bytes of framing bring the frame to 149.
    s.eeg.assign(40, 0);
    s.eeg[0] = -32768;
    s.eeg[1] = 0;
    s.eeg[2] = 32767;
    s.eeg[39] = -1;
    s.acc = {-1, 2, -3};
    const std::vector<uint8_t> f = q5_build_capture_frame(s);
    ASSERT_EQ(f.size(), 149u);
    EXPECT_EQ(frame_length_field(f), 139u);
    const uint8_t* payload = f.data() + kQ5FixedLen;
    // EEG samples go out as offset binary, value + 32768: -32768 becomes 0x0000, 0 becomes 0x8000
    // and -1 becomes 0x7FFF. The accelerometer values below stay in two's complement, so -1 is
    // 0xFFFF there.
    EXPECT_EQ(q5_rd_u16(payload + 37), 0x0000);
    EXPECT_EQ(q5_rd_u16(payload + 39), 0x8000);
    EXPECT_EQ(q5_rd_u16(payload + 41), 0xFFFF);
    EXPECT_EQ(q5_rd_u16(payload + 37 + 2 * 39), 0x7FFF);
    // The accelerometer block starts at payload offset 117.
    EXPECT_EQ(q5_rd_u16(payload + 117), 0xFFFF);
    EXPECT_EQ(q5_rd_u16(payload + 119), 2);
    EXPECT_EQ(q5_rd_u16(payload + 121), static_cast<uint16_t>(-3));
    EXPECT_TRUE(wq_crc_check(f.data() + kQ5PrefixLen, 139));
}

TEST(FrameBuilder, HeadShapes) {
    struct Case {
        int type;
        size_t frame_len;
    };
    // 37 + 2 * (E * len + 3 * acc_len) payload, plus 26 bytes of framing.
    const Case cases[] = {{101, 26 + 37 + 2 * (2 * 50 + 3 * 5)},
                          {44, 26 + 37 + 2 * (2 * 50 + 3 * 5)},
                          {102, 149},
                          {103, 26 + 37 + 2 * (4 * 50 + 3 * 5)},
                          {34, 26 + 37},
                          {0, 26 + 37}};
    // Types 34 and 0 carry no samples, which leaves the bare 63 bytes; type 101 has 2 * 50 + 3 * 5
    // = 115 values and comes to 293.
    for (const Case& c : cases) {
        EXPECT_EQ(q5_build_capture_frame(q5_capture_spec_for_head(c.type, 0, 0)).size(), c.frame_len)
            << "type " << c.type;
    }
}

TEST(FrameBuilder, TriggerMessageLayout) {
    const std::vector<Q5TrigEntry> e{{1000, 1, 7}, {2000, 2, 9}};
    const std::vector<uint8_t> f = q5_build_trig_frame(40, e);
    ASSERT_EQ(f.size(), 26u + 96u);
    T_MsgSyncTri t;
    std::memcpy(&t, f.data() + kQ5FixedLen + 8, sizeof t);
    EXPECT_EQ(prototest::val(t.start_tri_index), 40u);
    // The end index is one past the last entry: 40 + 2 entries = 42. Slots without an entry are
    // zero.
    EXPECT_EQ(prototest::val(t.end_tri_index), 42u);
    EXPECT_EQ(prototest::val(t.trig[1].trig_ms), 2000);
    EXPECT_EQ(prototest::val(t.trig[1].trig_v), 9);
    EXPECT_EQ(prototest::val(t.trig[2].trig_ms), 0);
    // A third argument replaces the computed end index, which would be 3 + 2 = 5 here.
    std::memcpy(&t, q5_build_trig_payload(3, e, 100).data() + 8, sizeof t);
    EXPECT_EQ(prototest::val(t.end_tri_index), 100u);
    EXPECT_THROW(q5_build_trig_payload(0, std::vector<Q5TrigEntry>(6)), std::invalid_argument);
}

TEST(FrameBuilder, CheckAndLengthOptions) {
    Q5FrameOptions o;
    o.check = Q5Check::no_check;
    std::vector<uint8_t> f = q5_build_conn_frame(1, o);
    EXPECT_EQ(f[f.size() - 4], 0xDE);
    EXPECT_EQ(f[f.size() - 3], 0xED);

    o.check = Q5Check::bad_crc;
    f = q5_build_conn_frame(1, o);
    EXPECT_FALSE(wq_crc_check(f.data() + kQ5PrefixLen, 20));
    // A bad check must also differ from the no-check value, or the frame would look like one sent
    // without a check.
    EXPECT_NE(check_field(f), kQ5NoCheckValue);

    // Start from fresh options, so that the bad check does not carry over.
    o = Q5FrameOptions{};
    o.override_length = true;
    o.length = 13;
    f = q5_build_conn_frame(1, o);
    EXPECT_EQ(frame_length_field(f), 13u);
    // Only the field changes: the frame keeps its 30 bytes, and the length callback answers -1 for
    // the false 13.
    EXPECT_EQ(f.size(), 30u);
    EXPECT_EQ(q5_msg_get_len(f.data()), -1);

    EXPECT_THROW(q5_build_capture_payload([] {
                     Q5CaptureSpec s = q5_capture_spec_for_head(102, 0, 0);
                     // Head type 102 needs 40 EEG values, so three are refused.
                     s.eeg.resize(3);
                     return s;
                 }()),
                 std::invalid_argument);
}

}  // namespace
