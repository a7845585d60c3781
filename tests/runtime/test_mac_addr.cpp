/*
 * Runs tables of texts through the MAC address check and the text-to-number conversion, then
 * captures the log to see what refused texts leave behind. Both tables accept colons in odd
 * places, so what counts is twelve hex digits within a total length of 12 or 17.
 */
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "mac_addr.h"

TEST(MacAddr, Validation) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"A1:B2:C3:D4:E5:F6", true},
        {"a1b2c3d4e5f6", true},
        {"A1B2C3D4E5F6", true},
        {"A1B2:C3D4:E5F6:::", true},  // colon positions are not checked
        {"A1-B2-C3-D4-E5-F6", false},
        {"a1b2c3d4e5f", false},        // 11 characters
        {"a1b2c3d4e5f6a", false},      // 13
        {"A1:B2:C3:D4:E5:F6:", false}, // 18
        {"A:B:C:D:E:F:1:2:3", false},  // 17 characters but only 9 digits
        {"A1B2C3D4E5F6A1B2C", false},  // 17 digits, no colons
        {"g1b2c3d4e5f6", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Mac_str_is_mac(c.text), c.ok) << (c.text ? c.text : "null");
    // A long text is rejected without being read to its end.
    const std::string huge(100000, 'a');
    EXPECT_FALSE(Mac_str_is_mac(huge.c_str()));
}

TEST(MacAddr, Parsing) {
    // Text order and number order are opposite: A1 fills bits 0 to 7 and F6 bits 40 to 47.
    // Likewise "000000000001" has its 01 in the highest octet.
    const MacAddr expect = 0xF6E5D4C3B2A1ull;  // first octet in the lowest byte
    struct Case {
        const char* text;
        MacAddr value;
    } cases[] = {
        {"A1:B2:C3:D4:E5:F6", expect},
        {"a1b2c3d4e5f6", expect},
        {"A1B2:C3D4:E5F6:::", expect},
        {"::A1B2C3D4E5F6:::", expect},
        {"000000000001", 0x010000000000ull},
        {"ffffffffffff", 0xFFFFFFFFFFFFull},
        {nullptr, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Mac_from_str(c.text), c.value) << (c.text ? c.text : "null");
}

TEST(MacAddr, RejectionIsLogged) {
    LogCapture log;
    EXPECT_EQ(Mac_from_str("A1-B2-C3-D4-E5-F6"), 0u);
    EXPECT_EQ(Mac_from_str("abc"), 0u);
    EXPECT_EQ(Mac_from_str(nullptr), 0u);
    const auto lines = log.bodies();
    // Three refusals give two lines, because null returns 0 silently.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Mac_from_str: in str is not mac  A1-B2-C3-D4-E5-F6\n");
    // The text is right-aligned in 17 columns, so "abc" gets 14 spaces after the two fixed ones.
    EXPECT_EQ(lines[1], "Mac_from_str: in str is not mac                abc\n");
}
