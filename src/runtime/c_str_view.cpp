/*
 * Creates, narrows and searches byte views without copying, so the viewed memory must outlive
 * them. Bad input yields the empty-invalid view or -1, which lets calls be chained without checks
 * in between.
 */
#include "c_str_view.h"

#include <algorithm>
#include <cstring>
#include <limits>

CStrView c_str_view(const char* str) {
    if (!str) return c_str_view_null();
    const size_t n = std::strlen(str);
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        return CStrView{false, std::numeric_limits<int32_t>::max(), str};
    return CStrView{true, static_cast<int32_t>(n), str};
}

CStrView c_str_view_arr(const void* str, int32_t length) {
    if (!str) return c_str_view_null();
    return CStrView{false, length < 0 ? 0 : length, static_cast<const char*>(str)};
}

CStrView c_str_sub(CStrView str, int32_t start, int32_t len) {
    // 64-bit arithmetic: no overflow for any pair of 32-bit arguments.
    int64_t s = start;
    int64_t l = len;
    const int64_t total = str.len;
    if (s < 0) s += total;
    if (l < 0) l = total - s;
    // Ranges are rejected, not clamped, and a start equal to the length is outside. With 10 bytes,
    // start -3 and len -1 give offset 7 and length 3.
    if (!str.c_str || total < 0 || s < 0 || l < 0 || s >= total || l > total - s)
        return c_str_view_null();
    return CStrView{s + l == total ? str.is_end0 : false, static_cast<int32_t>(l),
                    str.c_str + s};
}

int32_t c_str_view_find_str(const CStrView src_str, const CStrView find_str) {
    if (!src_str.c_str || !find_str.c_str || find_str.len <= 0 || src_str.len < find_str.len)
        return -1;
    const char* begin = src_str.c_str;
    const char* end = begin + src_str.len;
    const char* hit = std::search(begin, end, find_str.c_str, find_str.c_str + find_str.len);
    // The searched text is never empty here, so end can only mean no match.
    return hit == end ? -1 : static_cast<int32_t>(hit - begin);
}
