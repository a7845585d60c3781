/*
 * Hexadecimal text becomes bytes in two stages: blanks are squeezed out into a local buffer, then
 * pairs of digits are combined. charsHex2int builds on this, folding the bytes into an integer
 * with the first one most significant, and leaves the length limit to chars2uint8 by passing the
 * room it has. Byte removal and rounding stand alone, and no function keeps state between calls.
 */
#include "data_trans.h"

#include <cmath>
#include <cstring>
#include <string>

#include "wq_log.h"

namespace {

// Value of one hexadecimal digit; anything else is logged and counts as 0.
// (The name appears in the log line.)
uint8_t char2uint8_F(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    WQ_LOG("error in char2uint8 %c %x\n\n", c, static_cast<unsigned>(static_cast<uint8_t>(c)));
    return 0;
}

// Big-endian value of n bytes (first byte most significant).
uint64_t bytes_be(const uint8_t* b, int32_t n) {
    uint64_t v = 0;
    for (int32_t i = 0; i < n; ++i) v = (v << 8) | b[i];
    return v;
}

// Limit on non-blank characters. As 499 is odd, the longest text that converts has 498 of them,
// giving 249 bytes.
constexpr int32_t kMaxChars = 499;

}  // namespace

uint8_t char2uint8(char high, char low) {
    return static_cast<uint8_t>(char2uint8_F(high) * 16 + char2uint8_F(low));
}

int32_t chars2uint8(uint8_t* dst_arr, int32_t dst_arr_len, const char* src_str, int32_t src_str_len) {
    WQ_ASSERT_RET(src_str != nullptr || src_str_len <= 0, 0);
    char work[kMaxChars + 1];
    int32_t pos = 0;
    for (int32_t i = 0; i < src_str_len; ++i) {
        if (src_str[i] == ' ') continue;
        if (pos >= kMaxChars) {
            WQ_LOG("error chars2uint8\n\n");
            return 0;
        }
        work[pos++] = src_str[i];
    }
    WQ_ASSERT_STR(pos % 2 ==0, "");
    WQ_ASSERT_STR(dst_arr_len >= pos/2, "");
    if (!(pos % 2 == 0 && dst_arr_len >= pos / 2)) {
        WQ_LOG("pos  2 ==0 && dst_arr_len >= pos/2 else %d, %d\n\n", pos, dst_arr_len);
        return 0;
    }
    WQ_ASSERT_RET(dst_arr != nullptr || pos == 0, 0);
    for (int32_t i = 0; i < pos / 2; ++i) dst_arr[i] = char2uint8(work[2 * i], work[2 * i + 1]);
    return pos / 2;
}

bool charsHex2int(uint64_t* dst_val, const char* src_str, int32_t src_str_len) {
    WQ_ASSERT_RET(dst_val != nullptr, false);
    *dst_val = 0;
    WQ_ASSERT_RET(src_str != nullptr || src_str_len <= 0, false);
    int32_t start = 0;
    // The prefix is looked for in the raw text; with a blank ahead of it the x stays, counts as a
    // digit of value 0 and is logged.
    if (src_str_len > 1 && src_str[0] == '0' && src_str[1] == 'x') start = 2;

    // Blanks are dropped first so that the digit count decides the layout.
    std::string digits;
    for (int32_t i = start; i < src_str_len; ++i)
        if (src_str[i] != ' ') digits.push_back(src_str[i]);
    const auto count = static_cast<int32_t>(digits.size());
    if (count == 0) return true;

    uint8_t bytes[8] = {};
    if (count % 2 == 0) {
        const int32_t n = chars2uint8(bytes, 8, digits.data(), count);
        if (n <= 0) return false;
        *dst_val = bytes_be(bytes, n);
        return true;
    }
    // Handled apart because the rest would be empty, and the 0 returned by chars2uint8 would read
    // as failure.
    if (count == 1) {
        *dst_val = char2uint8('0', digits[0]);
        return true;
    }
    // Odd count: the first digit alone is the most significant byte.
    const int32_t n = chars2uint8(bytes, 7, digits.data() + 1, count - 1);
    // With at most 7 bytes here the shift stays at or below 56. "ABC" gives n = 1 and 0x0A << 8 |
    // 0xBC = 0xABC.
    if (n <= 0) return false;
    *dst_val = (static_cast<uint64_t>(char2uint8('0', digits[0])) << (8 * n)) | bytes_be(bytes, n);
    return true;
}

bool uint8_delete(uint8_t* src, int32_t srclen, int32_t delstart, int32_t dellen) {
    if (dellen < 0 || delstart < 0) {
        WQ_LOG("uint8_delete dellen < 0 || delstart < 0 \n\n");
        return false;
    }
    // Summed in 64 bits, since two large int32_t values could overflow.
    if (static_cast<int64_t>(srclen) < static_cast<int64_t>(delstart) + dellen) {
        WQ_LOG("uint8_delete srclen < dellen + delstart \n\n");
        return false;
    }
    WQ_ASSERT_RET(src != nullptr || srclen == 0, false);
    const int32_t tail = srclen - delstart - dellen;
    // The ranges may overlap, hence memmove. With srclen 10, delstart 2 and dellen 3, bytes 5 to 9
    // move to 2 to 6.
    if (tail > 0 && dellen > 0) std::memmove(src + delstart, src + delstart + dellen, static_cast<size_t>(tail));
    return true;
}

int16_t float2int16(float v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(static_cast<double>(v));
    // Limits come before the cast, which is undefined for values out of range; infinities end here
    // too.
    if (r >= 32767.0) return 32767;
    if (r <= -32768.0) return -32768;
    return static_cast<int16_t>(r);
}
