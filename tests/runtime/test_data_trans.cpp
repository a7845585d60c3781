/*
 * Checks the conversion helpers: hex text to bytes or to an integer, removal of a range inside a
 * byte buffer, and rounding of floats to 16 bits. Most tests run a table of inputs with the
 * expected result. Where a helper reports bad input through the log, a LogCapture collects the
 * lines and their exact text or count is compared too. Much of the tables is about refusal: what
 * is returned, what is logged, and whether the destination stays as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "data_trans.h"
#include "log_capture.h"

TEST(DataTrans, Char2Uint8) {
    EXPECT_EQ(char2uint8('0', '0'), 0x00);
    EXPECT_EQ(char2uint8('a', 'F'), 0xAF);
    EXPECT_EQ(char2uint8('F', '9'), 0xF9);
    LogCapture log;
    // A bad digit counts as 0 and is logged, while the other digit of the pair keeps its value:
    // 'g','1' gives 0x01 and '1',':' gives 0x10.
    EXPECT_EQ(char2uint8('g', '1'), 0x01);
    EXPECT_EQ(char2uint8('1', ':'), 0x10);
    const auto lines = log.bodies();
    ASSERT_EQ(lines.size(), 2u);
    // The line shows the bad character and its code in hex: 'g' is 67, ':' is 3a.
    EXPECT_EQ(lines[0], "char2uint8_F: error in char2uint8 g 67\n\n");
    EXPECT_EQ(lines[1], "char2uint8_F: error in char2uint8 : 3a\n\n");
}

TEST(DataTrans, Chars2Uint8) {
    // dst_len is the room in bytes and ret the number of bytes written, so six digits need 3.
    // Blanks are skipped wherever they stand. A result of 0 covers both a refusal and a text
    // without digits.
    struct Case {
        std::string text;
        int32_t dst_len;
        int32_t ret;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"A1B2c3", 3, 3, {0xA1, 0xB2, 0xC3}},
        {"A1 B2  c3 ", 3, 3, {0xA1, 0xB2, 0xC3}},
        {"A1B2c3", 8, 3, {0xA1, 0xB2, 0xC3}},
        {"A1B2c3", 2, 0, {}},   // too small: nothing written
        {"A1B", 8, 0, {}},      // odd
        {"", 0, 0, {}},
        {"   ", 4, 0, {}},
        {std::string(498, 'f'), 249, 249, std::vector<uint8_t>(249, 0xFF)},
        {std::string(499, 'f'), 300, 0, {}},                // 499 is odd
        {std::string(500, 'f'), 300, 0, {}},                // more than 499
        {std::string(499, 'f') + "   ", 300, 0, {}},        // blanks do not count
    };
    for (const auto& c : cases) {
        // At least one byte is allocated so that dst[0] can be checked even for a dst_len of 0.
        // The 0x55 filling reveals any write.
        std::vector<uint8_t> dst(static_cast<size_t>(std::max(c.dst_len, 1)), 0x55);
        EXPECT_EQ(chars2uint8(dst.data(), c.dst_len, c.text.data(), static_cast<int32_t>(c.text.size())),
                  c.ret)
            << c.text.size();
        for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(dst[i], c.bytes[i]);
        if (c.ret == 0) {
            EXPECT_EQ(dst[0], 0x55) << "written although failed";
        }
    }
}

TEST(DataTrans, Chars2Uint8LogLines) {
    LogCapture log;
    uint8_t dst[2];
    // Three digits are odd, and 3/2 = 1 byte does not fit into 0, so both conditions fail. Both
    // are logged, followed by a summary line with the digit count and the room.
    EXPECT_EQ(chars2uint8(dst, 0, "abc", 3), 0);
    auto lines = log.bodies();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" assert_str(pos % 2 ==0, \"\")\n\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" assert_str(dst_arr_len >= pos/2, \"\")\n\n"), std::string::npos);
    EXPECT_EQ(lines[2], "chars2uint8: pos  2 ==0 && dst_arr_len >= pos/2 else 3, 0\n\n");
    log.clear();
    const std::string big(600, '1');
    // 600 digits would not fit into 2 bytes either, but the length limit is tested first, so one
    // line appears and neither assertion is logged.
    EXPECT_EQ(chars2uint8(dst, 2, big.data(), 600), 0);
    EXPECT_EQ(log.bodies(), std::vector<std::string>{"chars2uint8: error chars2uint8\n\n"});
    log.clear();
    // Bad arguments never crash.
    EXPECT_EQ(chars2uint8(nullptr, 4, "ab", 2), 0);
    EXPECT_EQ(chars2uint8(dst, 2, nullptr, 5), 0);
    EXPECT_EQ(chars2uint8(dst, 2, "ab", -3), 0);
    EXPECT_EQ(chars2uint8(dst, -1, "ab", 2), 0);
}

TEST(DataTrans, CharsHex2Int) {
    // Up to 16 digits fit into 64 bits; a leading "0x" and blanks are not counted, so the 18
    // characters of "0x0123456789abcdef" pass. "0x1A2" is 256 + 160 + 2 = 418.
    struct Case {
        std::string text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0x1A2", true, 418},
        {"1A2", true, 418},
        {"", true, 0},
        {"0x", true, 0},
        {"0", true, 0},
        {"f", true, 15},
        {"0X12", true, 0x012},  // upper-case X is not a prefix: counts as 0 (logged)
        {"303a", true, 0x303A},
        {"4001", true, 0x4001},
        {"A1B2C3D4E5F6", true, 0xA1B2C3D4E5F6ull},
        {"ffffffffffffffff", true, 0xFFFFFFFFFFFFFFFFull},
        {"123456789abcdef", true, 0x123456789ABCDEFull},
        {"0x0123456789abcdef", true, 0x0123456789ABCDEFull},
        {"1 2", true, 0x12},
        {"11111111111111111", false, 0},  // 17 digits
        {"111111111111111111", false, 0}, // 18 digits
        {std::string(1000, 'a'), false, 0},
        {"0g", true, 0},  // bad digit counts as 0
        {"18bd2b7c6a0", true, 0x18bd2b7c6a0ull},
    };
    for (const auto& c : cases) {
        // Starts at a value no case expects, so a refused text must actively set the result to 0.
        uint64_t v = 12345;
        EXPECT_EQ(charsHex2int(&v, c.text.data(), static_cast<int32_t>(c.text.size())), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    uint64_t v = 1;
    EXPECT_FALSE(charsHex2int(nullptr, "12", 2));
    // A null source fails, yet the destination is still cleared: v goes from 1 to 0.
    EXPECT_FALSE(charsHex2int(&v, nullptr, 3));
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(charsHex2int(&v, "12", -4));  // negative length: empty text
    EXPECT_EQ(v, 0u);
    // Only src_str_len characters are read, not up to the terminator.
    EXPECT_TRUE(charsHex2int(&v, "12345", 2));
    EXPECT_EQ(v, 0x12u);
}

TEST(DataTrans, Uint8Delete) {
    // Deleting 2 bytes at 1 moves "def" down to index 1 and leaves the old "ef" behind it:
    // "adefef". The new length is not returned, so the caller has to work out srclen - dellen. A
    // range that reaches the end has nothing to move and leaves the buffer unchanged. Two
    // INT32_MAX values must be refused, although their sum does not fit in 32 bits and, wrapped to
    // -2, would look small enough.
    struct Case {
        int32_t srclen, delstart, dellen;
        bool ok;
        std::string expect;
        const char* log;
    } cases[] = {
        {6, 1, 2, true, "adefef", nullptr},
        {6, 0, 6, true, "abcdef", nullptr},
        {6, 4, 2, true, "abcdef", nullptr},
        {6, 0, 0, true, "abcdef", nullptr},
        {6, 5, 2, false, "abcdef", "uint8_delete: uint8_delete srclen < dellen + delstart \n\n"},
        {6, -1, 2, false, "abcdef", "uint8_delete: uint8_delete dellen < 0 || delstart < 0 \n\n"},
        {6, 1, -2, false, "abcdef", "uint8_delete: uint8_delete dellen < 0 || delstart < 0 \n\n"},
        {6, INT32_MAX, INT32_MAX, false, "abcdef", "uint8_delete: uint8_delete srclen < dellen + delstart \n\n"},
        {-3, 0, 0, false, "abcdef", "uint8_delete: uint8_delete srclen < dellen + delstart \n\n"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps one case's lines out of the next one's count.
        LogCapture log;
        uint8_t buf[6];
        std::memcpy(buf, "abcdef", 6);
        EXPECT_EQ(uint8_delete(buf, c.srclen, c.delstart, c.dellen), c.ok);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), c.expect);
        auto lines = log.bodies();
        if (c.log) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.log);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(DataTrans, Float2Int16) {
    const float inf = std::numeric_limits<float>::infinity();
    // Halves round away from zero, and results outside the range stop at its ends: 32767.5 would
    // round to 32768 and gives 32767. The limits matter because converting an out-of-range float
    // to an integer is undefined in C++. NaN needs its own answer, 0, since it compares false with
    // both limits.
    struct Case {
        float in;
        int16_t out;
    } cases[] = {
        {2.5f, 3}, {-2.5f, -3}, {2.49f, 2}, {-0.5f, -1}, {0.4f, 0}, {32766.6f, 32767},
        {32767.0f, 32767}, {32767.5f, 32767}, {1e9f, 32767}, {inf, 32767}, {-32768.0f, -32768},
        {-32768.6f, -32768}, {-1e9f, -32768}, {-inf, -32768}, {std::nanf(""), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(float2int16(c.in), c.out) << c.in;
}
