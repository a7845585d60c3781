/*
 * Checks the length-counted string view: how one is built from C text or from raw bytes, how part
 * of it is cut out, and how one view is searched for in another. Bad input gives a null view, or
 * -1 from the search, so callers test the result instead of catching an error. The views point
 * into the caller's buffer, which must outlive them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "c_str_view.h"

namespace {
// All three fields count: an empty but valid view also has length 0, and only its non-null pointer
// tells it apart.
bool is_null_view(const CStrView& v) { return !v.is_end0 && v.len == 0 && v.c_str == nullptr; }
}  // namespace

TEST(CStrView, Construction) {
    const char* text = "hello";
    auto v = c_str_view(text);
    EXPECT_TRUE(v.is_end0);
    EXPECT_EQ(v.len, 5);
    EXPECT_EQ(v.c_str, text);
    EXPECT_TRUE(is_null_view(c_str_view(nullptr)));

    auto e = c_str_view("");
    EXPECT_TRUE(e.is_end0);
    EXPECT_EQ(e.len, 0);

    const unsigned char bytes[] = {1, 2, 3};
    auto a = c_str_view_arr(bytes, 3);
    EXPECT_FALSE(a.is_end0);
    EXPECT_EQ(a.len, 3);
    // A negative length is clamped to 0 and the pointer kept, so this is an empty view, not a null
    // one.
    auto n = c_str_view_arr(bytes, -5);
    EXPECT_EQ(n.len, 0);
    EXPECT_NE(n.c_str, nullptr);
    EXPECT_TRUE(is_null_view(c_str_view_arr(nullptr, 10)));
}

TEST(CStrView, SubViews) {
    const char* text = "0123456789";
    const CStrView term = c_str_view(text);
    const CStrView raw = c_str_view_arr(text, 10);
    struct Case {
        CStrView src;
        int32_t start, len;
        bool valid;
        std::string expect;
        bool end0;
    } cases[] = {
        {term, -3, -1, true, "789", true},   // last 3 bytes stay terminated
        {term, 2, 3, true, "234", false},
        {term, 0, -1, true, "0123456789", true},
        {term, 9, 1, true, "9", true},
        {raw, -3, -1, true, "789", false},   // an unterminated source never gives a terminated view
        {term, 2, 8, true, "23456789", true},
        {term, 10, -1, false, "", false},    // start at the end
        {term, 2, 9, false, "", false},      // too long
        {term, -11, 2, false, "", false},    // before the start
        {term, INT32_MIN, INT32_MIN, false, "", false},
        {term, INT32_MAX, INT32_MAX, false, "", false},
        {term, 1, INT32_MAX, false, "", false},
        {term, 3, 0, true, "", false},       // empty but valid
        {c_str_view(nullptr), 0, 0, false, "", false},
        {CStrView{false, -4, text}, 0, 1, false, "", false},  // corrupt source length
    };
    for (const auto& c : cases) {
        // A negative start counts from the end: -3 on ten bytes becomes 7, and length -1 then
        // takes the remaining 3.
        auto s = c_str_sub(c.src, c.start, c.len);
        if (!c.valid) {
            EXPECT_TRUE(is_null_view(s)) << c.start << "," << c.len;
            continue;
        }
        ASSERT_NE(s.c_str, nullptr) << c.start << "," << c.len;
        // Built from pointer and length, since a cut from the middle has no terminator of its own.
        EXPECT_EQ(std::string(s.c_str, static_cast<size_t>(s.len)), c.expect);
        // Termination survives only when a terminated source is cut up to its end: 2 + 8 = 10
        // keeps it, 2 + 3 = 5 does not.
        EXPECT_EQ(s.is_end0, c.end0) << c.start << "," << c.len;
    }
}

TEST(CStrView, FindStr) {
    // The haystack sits in a buffer exactly as long as the view, so a read past
    // it shows up under AddressSanitizer.
    std::vector<char> hay{'a', 'b', '\0', 'c', 'a', 'b', 'c'};
    const CStrView src = c_str_view_arr(hay.data(), static_cast<int32_t>(hay.size()));
    struct Case {
        CStrView find;
        int32_t expect;
    } cases[] = {
        {c_str_view("abc"), 4},
        {c_str_view("ab"), 0},
        {c_str_view_arr("\0c", 2), 2},  // bytes, not C text
        {c_str_view("c"), 3},
        {c_str_view("abcabc"), -1},
        {c_str_view("abcabcab"), -1},  // longer than the source
        {c_str_view(""), -1},
        {c_str_view(nullptr), -1},
        {CStrView{false, -1, "a"}, -1},
    };
    // "abc" is found at 4, the last start that fits: 7 - 3.
    for (const auto& c : cases) EXPECT_EQ(c_str_view_find_str(src, c.find), c.expect);
    EXPECT_EQ(c_str_view_find_str(c_str_view(nullptr), c_str_view("a")), -1);
    EXPECT_EQ(c_str_view_find_str(c_str_view(""), c_str_view("a")), -1);
}
