// Frame records, CRC-16 and the length rule.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crc16_clmul.h"
#include "frame_builder.h"
#include "protocol_test_util.h"
#include "q5_protocol.h"

namespace {

uint16_t crc16_multiplied(const uint8_t* p, uint16_t n) {
    const uint32_t r = crc16_clmul_update(0xFFFF, p, n);
    return static_cast<uint16_t>(((r & 0xFF) << 8) | (r >> 8));
}

TEST(Crc16, CheckValueAndEmptyInput) {
    const char* text = "123456789";
    EXPECT_EQ(wq_get_crc16(reinterpret_cast<const uint8_t*>(text), 9), 0x374B);
    // With no input the result is the start value of the calculation, which the test of impossible
    // lengths below relies on.
    EXPECT_EQ(wq_get_crc16(reinterpret_cast<const uint8_t*>(text), 0), 0xFFFF);
}

// Both eight-byte forms, whichever of them wq_get_crc16 takes on this
// processor, against the byte loop: every length up to 70 at every
// alignment (the short last step of each remainder), and long runs.
TEST(Crc16, EightByteFormsAgreeWithTheByteLoop) {
    std::mt19937 rng(3);
    std::vector<uint8_t> buf(2100);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    using Crc = uint16_t (*)(const uint8_t*, uint16_t);
    const std::pair<const char*, Crc> forms[] = {{"dispatched", &wq_get_crc16},
                                                 {"sliced", &wq_get_crc16_sliced},
                                                 {"multiplied", &crc16_multiplied}};
    for (const auto& [name, crc] : forms) {
        if (crc == &crc16_multiplied && !crc16_clmul_available()) continue;
        for (size_t len = 0; len < 70; ++len) {
            for (size_t off = 0; off < 8; ++off) {
                ASSERT_EQ(crc(buf.data() + off, static_cast<uint16_t>(len)),
                          wq_get_crc16_bytewise(buf.data() + off, static_cast<uint16_t>(len)))
                    << name << " len " << len << " offset " << off;
            }
        }
        for (uint16_t len : {1022, 1023, 2048, 2099})
            EXPECT_EQ(crc(buf.data() + 1, len), wq_get_crc16_bytewise(buf.data() + 1, len)) << name;
        std::vector<uint8_t> ones(64, 0xFF);
        EXPECT_EQ(crc(ones.data(), 64), wq_get_crc16_bytewise(ones.data(), 64)) << name;
    }
    const char* text = "123456789";
    EXPECT_EQ(wq_get_crc16_bytewise(reinterpret_cast<const uint8_t*>(text), 9), 0x374B);
}

TEST(Crc16, CheckAcceptsStoredValueLowByteFirst) {
    // "123456789" followed by the CRC field: bytes 4B 37.
    std::vector<uint8_t> msg{'1', '2', '3', '4', '5', '6', '7', '8', '9', 0x4B, 0x37};
    EXPECT_TRUE(wq_crc_check(msg.data(), static_cast<int32_t>(msg.size())));
    // Swapping the two stored bytes gives the value high byte first, which must not be accepted.
    std::swap(msg[9], msg[10]);
    EXPECT_FALSE(wq_crc_check(msg.data(), static_cast<int32_t>(msg.size())));
    msg[0] ^= 1;
    EXPECT_FALSE(wq_crc_check(msg.data(), static_cast<int32_t>(msg.size())));
}

TEST(Crc16, CheckRefusesImpossibleLengths) {
    // A message of two bytes is a check value with no content, so FF FF is correct for it. Shorter
    // or negative lengths leave no room for the check value and are refused.
    const uint8_t two[2] = {0xFF, 0xFF};  // CRC of nothing is 0xFFFF
    EXPECT_TRUE(wq_crc_check(two, 2));
    EXPECT_FALSE(wq_crc_check(two, 1));
    EXPECT_FALSE(wq_crc_check(two, 0));
    EXPECT_FALSE(wq_crc_check(two, -5));
    EXPECT_FALSE(wq_crc_check(nullptr, 2));
}

TEST(FrameFormat, ConnectionNoticeMatchesWorkedExampleByteForByte) {
    Q5FrameOptions opt;
    opt.trailer[0] = 0x11;
    opt.trailer[1] = 0x22;
    const std::vector<uint8_t> f = q5_build_conn_frame(1, opt);
    // After the marker and six zero bytes come Length 20 as 14 00 00 00, CMD 0x0409 as 09 04, the
    // payload 01 00 00 00, the CRC 0x98B9 as B9 98 and the trailer.
    const std::vector<uint8_t> expect{0x2B, 0x4E, 0x6F, 0x74, 0x69, 0x66, 0x79, 0x3A, 0x5A, 0xA5,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,
                                      0x09, 0x04, 0x01, 0x00, 0x00, 0x00, 0xB9, 0x98, 0x11, 0x22};
    EXPECT_EQ(f, expect);
    EXPECT_EQ(q5_msg_get_len(const_cast<uint8_t*>(f.data())), 30);
    // The check begins at offset 8, with the last two marker bytes, and spans the 20 bytes that
    // Length counts: 18 bytes of content and the CRC.
    EXPECT_TRUE(wq_crc_check(f.data() + kQ5PrefixLen, 20));
}

// Header with the given Length and CMD, padded so that 22 bytes are readable.
std::vector<uint8_t> header_bytes(uint32_t length, uint16_t cmd) {
    std::vector<uint8_t> h(kQ5FixedLen, 0);
    std::memcpy(h.data(), kQ5FrameMarker, kQ5MarkerLen);
    for (int i = 0; i < 4; ++i) h[16 + i] = static_cast<uint8_t>(length >> (8 * i));
    h[20] = static_cast<uint8_t>(cmd & 0xFF);
    h[21] = static_cast<uint8_t>(cmd >> 8);
    return h;
}

TEST(FrameFormat, LengthRule) {
    struct Case {
        uint32_t length;
        uint16_t cmd;
        int32_t expect;
    };
    // For a known command and a Length of at least 14 the result is Length + 10, with no upper
    // limit applied. 0x7FFFFFFF + 10 becomes 0x80000009, negative as a signed number, so a caller
    // must check the sign as well as its own maximum.
    const Case cases[] = {
        {13, e_wq_msg_acq_pkg, -1},
        {14, e_wq_msg_acq_pkg, 24},
        {1014, e_wq_msg_acq_pkg, 1024},       // the framer's limit, still a frame
        {1015, e_wq_box_msg_trig_msg, 1025},  // over the limit: refused by the framer, not here
        {20, e_wq_box_msg_notify_conn, 30},
        {20, 851, -1},
        {20, 0, -1},
        {0, e_wq_msg_acq_pkg, -1},
        {0xFFFFFFF0u, e_wq_msg_acq_pkg, -6},  // the 32-bit sum wraps: negative, refused
        {0x7FFFFFFFu, e_wq_msg_acq_pkg, static_cast<int32_t>(0x80000009u)},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> h = header_bytes(c.length, c.cmd);
        EXPECT_EQ(q5_msg_get_len(h.data()), c.expect) << "Length " << c.length << " CMD " << c.cmd;
    }
    EXPECT_EQ(q5_msg_get_len(nullptr), -1);
}

TEST(FrameFormat, RecordLayouts) {
    // Offsets a receiver relies on, checked through the records themselves.
    const Q5CaptureSpec desc = q5_capture_spec_for_head(102, 0x0102030405060708LL, 0x1122334455667788LL);
    const std::vector<uint8_t> f = q5_build_capture_frame(desc);
    ASSERT_EQ(f.size(), 149u);
    T_WqMsgHeader h;
    // The header record starts at offset 8 and so includes the last two marker bytes as its Start
    // field. Copying it out avoids reading through a pointer that may not be aligned.
    std::memcpy(&h, f.data() + kQ5PrefixLen, sizeof h);
    EXPECT_EQ(prototest::val(h.Start), kQ5StartWord);
    // 139 is the 149-byte frame without the 10 bytes that Length leaves out.
    EXPECT_EQ(prototest::val(h.Length), 139u);
    EXPECT_EQ(prototest::val(h.CMD), e_wq_msg_acq_pkg);
    T_WqMsgDataCapturePkg c;
    std::memcpy(&c, f.data() + kQ5FixedLen, sizeof c);
    EXPECT_EQ(q5_rd_i64(c.time), 0x1122334455667788LL);
    EXPECT_EQ(q5_rd_i64(c.pkg_id), 0x0102030405060708LL);
    EXPECT_EQ(prototest::val(c.eeg_sampleLen), 10);
    EXPECT_EQ(prototest::val(c.acc_sampleLen), 1);
    EXPECT_EQ(prototest::val(c.eeg_sampleRate), 500);
}

}  // namespace
