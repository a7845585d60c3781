// Hexadecimal text to bytes and integers, byte removal and a saturating
// float-to-int16 conversion. Bad input is logged and reported through the
// result; nothing reads outside the given lengths or throws.
#pragma once
#include <cstdint>

// high * 16 + low, each a hexadecimal digit of either case. Any other
// character counts as 0 and is logged.
uint8_t char2uint8(char high, char low);

// Skips blanks, then turns each pair of characters into one byte, in text
// order. Returns the number of bytes written, or 0 (nothing written) when more
// than 499 characters remain, their count is odd, or dst_arr is too small.
int32_t chars2uint8(uint8_t* dst_arr, int32_t dst_arr_len, const char* src_str, int32_t src_str_len);

// Unsigned value of a hexadecimal number of up to 16 digits with an optional
// leading "0x" (lower-case x). Blanks are skipped. An empty text gives 0 and
// true; more than 16 digits give 0 and false. A character that is not a digit
// counts as 0 and is logged but does not fail the conversion.
bool charsHex2int(uint64_t* dst_val, const char* src_str, int32_t src_str_len);

// Removes dellen bytes at delstart from a buffer of srclen bytes by moving
// the bytes behind them forward; the last dellen bytes keep their values.
bool uint8_delete(uint8_t* src, int32_t srclen, int32_t delstart, int32_t dellen);

// Rounds to the nearest integer (halves away from zero) and saturates to
// -32768..32767. NaN gives 0.
int16_t float2int16(float v);
