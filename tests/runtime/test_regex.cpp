#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "c_regex.h"
#include "log_capture.h"

using Regex::StrList;
using Regex::StrListList;

TEST(RegexSearch, ReturnsWholeMatchThenGroups) {
    struct Case {
        const char* pattern;
        std::string text;
        Regex::Flags flags;
        StrList expect;
    } cases[] = {
        {"VID_([\\da-fA-F]+)&PID_([\\da-fA-F]+)", "USB\\VID_1A86&PID_7523&REV_0264", {},
         {"VID_1A86&PID_7523", "1A86", "7523"}},
        {"VID_([\\da-fA-F]+)&PID_([\\da-fA-F]+)", "USB\\VID_303a&PID_4001\\5&2", {},
         {"VID_303a&PID_4001", "303a", "4001"}},
        {"VID_(\\d+)", "no ids here", {}, {}},
        // A group that took no part gives an empty string.
        {"(a)|(b)", "xb", {}, {"b", "", "b"}},
        {"^com(\\d+)", "COM12", std::regex::icase, {"COM12", "12"}},
        {"^com(\\d+)", "COM12", {}, {}},
        {"box_info:(\\{[^\r]+?\\})\r\n", "AT OK\r\nbox_info:{\"a\":{\"b\":1}}\r\nAT OK\r\n", {},
         {"box_info:{\"a\":{\"b\":1}}\r\n", "{\"a\":{\"b\":1}}"}},
        // A description spanning lines does not match.
        {"box_info:(\\{[^\r]+?\\})\r\n", "box_info:{\"a\":\r\n1}\r\n", {}, {}},
        {"\"boxId\":\\s*\"(\\w+)\"", "{\"boxId\":  \"04AB12\",\"x\":1}", {},
         {"\"boxId\":  \"04AB12\"", "04AB12"}},
        // An alternation takes its first branch that matches (ECMAScript).
        {"a|ab", "xab", {}, {"a"}},
    };
    for (const auto& c : cases) {
        auto got = Regex::search(c.pattern, c.text, c.flags);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, c.expect) << c.pattern << " on " << c.text;
    }
}

TEST(RegexFindall, GroupsPerMatchAndLastPosition) {
    struct Case {
        const char* pattern;
        std::string text;
        StrListList expect;
        size_t last;
    } cases[] = {
        {"AT OK\r\n([^\r]+?)\r\n", "xxAT OK\r\nfoo\r\nAT OK\r\nbar\r\nAT OK\r\nhal", {{"foo"}, {"bar"}},
         std::string("xxAT OK\r\nfoo\r\nAT OK\r\nbar\r\n").size()},
        {"AT OK\r\n([^\r]+?)\r\n", "nothing to see", {}, 0},
        // No groups: the whole match.
        {"\\d+", "a12b345", {{"12"}, {"345"}}, 7},
        // Two groups: groups 1..n, not the whole match.
        {"(\\w)=(\\d)", "a=1,b=2", {{"a", "1"}, {"b", "2"}}, 7},
        // "^" matches at the start of every remainder.
        {"^ab", "ababxab", {{"ab"}, {"ab"}}, 4},
        // Empty matches advance by one; the last one at the very end does not
        // move last_position.
        {"x*", "ab", {{""}, {""}, {""}}, 2},
        {"", "", {{""}}, 0},
    };
    for (const auto& c : cases) {
        size_t last = 999;
        auto got = Regex::findall(c.pattern, c.text, {}, &last);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, c.expect) << c.pattern;
        EXPECT_EQ(last, c.last) << c.pattern;
    }
    // last_position is optional.
    EXPECT_EQ(Regex::findall("\\d", "1a2")->size(), 2u);
}

TEST(RegexSafety, BadPatternIsLoggedNotThrown) {
    LogCapture log;
    size_t last = 7;
    EXPECT_TRUE(Regex::search("([a-", "abc")->empty());
    EXPECT_TRUE(Regex::findall("(unclosed", "abc", {}, &last)->empty());
    EXPECT_EQ(last, 0u);
    const auto lines = log.bodies();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("search: regex error", 0), 0u) << lines[0];
}

TEST(RegexSafety, BackReferenceOnLongTextIsRefused) {
    LogCapture log;
    const std::string pat = "(a)\\1";
    EXPECT_EQ(*Regex::search(pat, "xaa"), (StrList{"aa", "a"}));
    std::string long_text(Regex::kRegexBacktrackMaxLen + 1, 'x');
    EXPECT_TRUE(Regex::search(pat, long_text + "aa")->empty());
    EXPECT_EQ(log.lines().size(), 1u);
}

// A long run that a lazy repeat has to walk through used to recurse once per
// character; on a worker thread's stack this must neither crash nor fail.
TEST(RegexSafety, LongTextsOnASmallThreadAreMatched) {
    const std::string body(200000, 'x');
    const std::string text = "junk\r\nAT OK\r\n" + body + "\r\nAT OK\r\nend\r\ntail";
    std::shared_ptr<StrListList> all;
    std::shared_ptr<StrList> one;
    size_t last = 0;
    std::thread t([&] {
        all = Regex::findall("AT OK\r\n([^\r]+?)\r\n", text, {}, &last);
        one = Regex::search("box_info:(\\{[^\r]+?\\})\r\n", "box_info:{" + body + "}\r\n");
    });
    t.join();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0][0], body);
    EXPECT_EQ((*all)[1][0], "end");
    EXPECT_EQ(last, text.size() - 4);
    ASSERT_EQ(one->size(), 2u);
    EXPECT_EQ((*one)[1].size(), body.size() + 2);
}

// Both engines agree on the patterns the library uses, at the length where
// one takes over from the other.
TEST(RegexSafety, SameResultEitherSideOfTheLengthLimit) {
    for (size_t len : {Regex::kRegexBacktrackMaxLen - 40, Regex::kRegexBacktrackMaxLen + 40}) {
        std::string text = "AT OK\r\nline one\r\n";
        text += "AT OK\r\nbox_info:{\"boxId\": \"04AB\",\"boxMac\":\"A1B2C3D4E5F6\"}\r\n";
        text += std::string(len > text.size() ? len - text.size() : 0, 'z');
        ASSERT_EQ(text.size() > Regex::kRegexBacktrackMaxLen, len > Regex::kRegexBacktrackMaxLen);
        size_t last = 0;
        auto all = Regex::findall("AT OK\r\n([^\r]+?)\r\n", text, {}, &last);
        ASSERT_EQ(all->size(), 2u);
        EXPECT_EQ((*all)[0][0], "line one");
        EXPECT_EQ(*Regex::search("\"boxMac\":\\s*\"(\\w+)\"", text),
                  (StrList{"\"boxMac\":\"A1B2C3D4E5F6\"", "A1B2C3D4E5F6"}));
        EXPECT_EQ(*Regex::search("\"boxid\":\\s*\"(\\w+)\"", text, std::regex::icase),
                  (StrList{"\"boxId\": \"04AB\"", "04AB"}));
    }
}
