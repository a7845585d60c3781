// Text commands, the worker's answer scan and the probe's description reading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
// The reference expressions use std::regex, whose inlined std::function
// members trip a false maybe-uninitialized warning under the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <string>
#include <vector>

#include "frame_builder.h"
#include "protocol_test_util.h"
#include "text_cmd.h"

namespace {

using prototest::Bytes;
using prototest::LogCapture;

// Each builder returns the whole command with its closing CR LF. Numbers are written as lowercase
// hex without padding or prefix, so 255 becomes ff and 44 becomes 2c, while the MAC text keeps the
// case it came in. The second time value needs more than 32 bits: narrowed on the way, it would
// come out as 76daa87b instead of 19b76daa87b.
TEST(TextCmd, CommandTexts) {
    struct Case {
        std::string got;
        std::string expect;
    };
    const Case cases[] = {
        {at_cmd_sync_time(255), "AT+sync_time=ff\r\n"},
        {at_cmd_sync_time(1767225600123LL), "AT+sync_time=19b76daa87b\r\n"},
        {at_cmd_bind_head(0x65, "00650A0B0C0D"), "AT+bind_head=65,00650A0B0C0D\r\n"},
        {at_cmd_bind_head(44, "a1b2c3d4e5f6"), "AT+bind_head=2c,a1b2c3d4e5f6\r\n"},
        {at_cmd_ble_name("lab1"), "AT+ble_name=box-lab1\r\n"},
        {at_cmd_ble_name(""), "AT+ble_name=box-\r\n"},
        {kAtStartAcq, "AT+start_acq\r\n"},
        {kAtStopAcq, "AT+stop_acq\r\n"},
        {kAtBoxInfo, "AT+box_info?\r\n"},
        {kAtUsbReinit, "AT+usb_reinit\r\n"},
        {kAtSysRestart, "AT+sys_restart\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expect);
}

TEST(TextCmd, ArgumentsCannotSmuggleCommands) {
    // The CR LF inside the name would end this command and start a second one. The builder refuses
    // the whole argument and returns an empty string; it does not strip the bad bytes and send the
    // rest.
    EXPECT_EQ(at_cmd_ble_name("x\r\nAT+sys_restart"), "");
    // The length is given explicitly because building the string from the bare literal would stop
    // at the NUL and test only "a".
    EXPECT_EQ(at_cmd_ble_name(std::string("a\0b", 3)), "");
    EXPECT_EQ(at_cmd_bind_head(0x66, "0066\n0B0C0D"), "");
    EXPECT_TRUE(at_arg_is_safe("name with spaces, commas"));
}

// Wraps a line as the box's answer: 7 bytes of "AT OK" with CR LF in front and 2 bytes of CR LF
// behind. These are the 9 extra bytes that the filter test adds to the line length when it checks
// consumed.
std::string answer(const std::string& line) { return "AT OK\r\n" + line + "\r\n"; }

// The object is flat, so cutting it at its first closing brace still yields all of it. The
// "box_info:" prefix is 9 characters long, which the probe test relies on when it strips it with
// substr(9).
const char* kDesc =
    "box_info:{\"boxId\":\"04AB12\",\"boxMac\":\"A1B2C3D4E5F6\",\"boxName\":\"box-lab\",\"boxType\":1,"
    "\"headMac\":\"00660A0B0C0D\",\"headType\":102,\"headConnState\":1}";

TEST(AnswerScan, DescriptionAtTheEndOfALargeBinaryChunk) {
    // About 11 KB of capture frames, then an answer: the size the worker scans.
    Bytes chunk;
    for (int i = 0; chunk.size() < 11000; ++i) {
        const Bytes f = q5_build_capture_frame(q5_capture_spec_for_head(102, i, i * 20));
        chunk.insert(chunk.end(), f.begin(), f.end());
    }
    const std::string a = answer(kDesc);
    // The answer goes last so that consumed, the offset just past the last complete answer, equals
    // the chunk size only if the scan got through all the binary frames before it.
    chunk.insert(chunk.end(), a.begin(), a.end());
    LogCapture log;
    const AtScanResult r = at_answer_scan(chunk.data(), chunk.size());
    ASSERT_EQ(r.box_infos.size(), 1u);
    EXPECT_EQ(r.consumed, chunk.size());
    const AtBoxInfo& b = r.box_infos[0];
    EXPECT_TRUE(b.has_conn_state);
    EXPECT_TRUE(b.conn_state);
    EXPECT_EQ(b.head_type, 102);
    EXPECT_EQ(b.head_mac, "00660A0B0C0D");
    EXPECT_EQ(log.count_containing(std::string(") serial_task: ") + kDesc + "\n\n"), 1u);
}

TEST(AnswerScan, AnswersSplitAcrossReadsAndSeveralInOneRead) {
    RingBytes* acc = ring_bytes_creat(10240, std::malloc, nullptr);
    ASSERT_NE(acc, nullptr);
    LogCapture log;
    const std::string a = answer(kDesc);
    // Half the length falls inside the description, so the first read holds the "AT OK" opening
    // but no closing CR LF. The second read alone has no opening, so a result there proves that
    // the accumulator joined the two.
    const size_t cut = a.size() / 2;
    const AtScanResult first = at_answer_feed(acc, reinterpret_cast<const uint8_t*>(a.data()), static_cast<int32_t>(cut));
    EXPECT_TRUE(first.box_infos.empty());
    EXPECT_EQ(ring_bytes_get_size(acc), static_cast<int32_t>(cut));  // the incomplete answer waits
    const AtScanResult second =
        at_answer_feed(acc, reinterpret_cast<const uint8_t*>(a.data() + cut), static_cast<int32_t>(a.size() - cut));
    EXPECT_EQ(second.box_infos.size(), 1u);
    EXPECT_EQ(ring_bytes_get_size(acc), 0);

    const std::string two = answer("box_info:{\"headType\":44,\"headMac\":\"\"}") + answer("ble name set") + "AT O";
    const AtScanResult both = at_answer_feed(acc, reinterpret_cast<const uint8_t*>(two.data()), static_cast<int32_t>(two.size()));
    ASSERT_EQ(both.lines.size(), 2u);
    EXPECT_EQ(both.lines[1], "ble name set");
    ASSERT_EQ(both.box_infos.size(), 1u);
    EXPECT_EQ(both.box_infos[0].head_type, 44);
    // The object has no headConnState key, and a missing state must stay distinguishable from a
    // state of 0.
    EXPECT_FALSE(both.box_infos[0].has_conn_state);
    EXPECT_EQ(ring_bytes_get_size(acc), 4);  // "AT O" stays for the next read
    const std::vector<std::string> lines = log.lines();
    // Both indexes start at lines.size(), meaning not found. The two comparisons below then fail
    // if either line is missing as well as if the order is wrong.
    size_t first_at = lines.size(), second_at = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("serial_task: box_info:{\"headType\":44") != std::string::npos) first_at = i;
        if (lines[i].find("serial_task: ble name set\n\n") != std::string::npos) second_at = i;
    }
    EXPECT_LT(first_at, second_at);
    EXPECT_LT(second_at, lines.size());
    ring_bytes_del(acc, std::free);
}

TEST(AnswerScan, LineFilterAndMalformedDescriptions) {
    struct Case {
        const char* name;
        std::string line;
        bool logged;
        bool description;
    };
    // The filter judges single bytes, not characters. The seventh row is dropped because E5, 90
    // and 8D belong to none of the listed characters, although the bytes after them also occur in
    // the eighth row, which passes. In the nested row the cut leaves {"a":{"b":1}, which lacks a
    // brace and does not parse, so the line is logged without giving a description.
    const Case cases[] = {
        {"semicolon drops the line", "box_info:{\"headType\":102};", false, false},
        {"equals sign drops the line", "a=b", false, false},
        {"control character drops the line", std::string("ok\x01"), false, false},
        {"invalid JSON is only logged", "box_info:{\"headType\":}", true, false},
        {"nested object cut at its first brace", "box_info:{\"a\":{\"b\":1}}", true, false},
        {"empty braces are no description", "box_info:{}", true, false},
        {"full-width punctuation is allowed", "\xE5\x90\x8D\xEF\xBC\x8C\xE3\x80\x8A\xE3\x80\x8B", false, false},
        {"listed full-width bytes only", "\xEF\xBC\x8C\xE3\x80\x8A\xE3\x80\x8B\xC2\xB7\xEF\xBF\xA5", true, false},
        {"flat description", "box_info:{\"headType\":103,\"headMac\":\"A1:B2:C3:D4:E5:F6\"}", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const AtScanResult r = at_answer_scan(answer(c.line));
        EXPECT_EQ(r.consumed, c.line.size() + 9);  // the answer is consumed either way
        EXPECT_EQ(r.lines.size(), c.logged ? 1u : 0u);
        EXPECT_EQ(log.count_containing("serial_task: "), c.logged ? 1u : 0u);
        EXPECT_EQ(r.box_infos.size(), c.description ? 1u : 0u);
    }
}

TEST(AnswerScan, FeedTrimsTheAccumulator) {
    RingBytes* acc = ring_bytes_creat(10240, std::malloc, nullptr);
    const std::string junk(3000, 'j');
    at_answer_feed(acc, reinterpret_cast<const uint8_t*>(junk.data()), 3000);
    EXPECT_EQ(ring_bytes_get_size(acc), 3000);
    const std::string a = answer("x");
    // A complete answer also consumes whatever stands before it, so the leftover junk goes with it
    // and nothing remains.
    at_answer_feed(acc, reinterpret_cast<const uint8_t*>(a.data()), static_cast<int32_t>(a.size()));
    EXPECT_EQ(ring_bytes_get_size(acc), 0);
    at_answer_feed(acc, reinterpret_cast<const uint8_t*>(junk.data()), 3000);
    // Trimming applies to the bytes already held, before the new ones are appended: 3000 is cut to
    // 1024, then 2 are added. Trimming after the append would leave 1024.
    at_answer_feed(acc, reinterpret_cast<const uint8_t*>("AT"), 2);
    EXPECT_EQ(ring_bytes_get_size(acc), 1026);  // newest 1024 kept, then the new bytes
    ring_bytes_del(acc, std::free);
}

// The hand-written scans agree with the regular expressions they replace, on
// short random texts built from the tokens that matter.
const std::vector<std::string> kTokens = {
    "AT OK\r\n", "AT OK\r", "AT O", "K\r\n", "\r\n", "\r", "\n", "box_info:{", "{", "}", "\"headType\":102",
    ",", ";", " ", "\t", "abc", "\xEF\xBC\x8C", "\xE2\x80\x9C", std::string(1, '\0'), "\x80", "\"boxId\":",
    "\"boxMac\":", "\"", "_x1", "04AB", "\"headMac\":\"a1\"", ":", "=",
};

// Half of the tokens from a core set, so that answers and descriptions are common.
const std::vector<std::string> kCore = {"AT OK\r\n", "box_info:{", "}", "\r\n", "abc", "\"boxMac\":\"A1\"", ","};

// Joins 0 to 23 tokens, so empty text occurs too. The callers use fixed seeds, which makes a
// failure repeatable, but adding or reordering tokens changes the texts that follow from a seed.
std::string random_text(std::mt19937& rng) {
    std::string s;
    const size_t n = rng() % 24;
    for (size_t i = 0; i < n; ++i) s += rng() % 2 ? kCore[rng() % kCore.size()] : kTokens[rng() % kTokens.size()];
    return s;
}

TEST(AnswerScan, AgreesWithTheRegularExpressions) {
    // The line must hold at least one character and no CR, but it may contain a lone LF. An "AT
    // OK" followed directly by an empty line is therefore no answer.
    const std::regex ans("AT OK\r\n([^\r]+?)\r\n");
    const std::regex bad(R"([^\w\s"\+_\\\(\)\{\}:,，<>《》?？/、·~！@#￥%&、.\-\*\^]+?)");
    // At least one character must stand between the braces, and the match ends at the first
    // closing brace after it. So "{}" alone does not match, while "{}}" does, with the first
    // closing brace as its content.
    const std::regex box(R"(box_info:(\{[^\r]+?\}))");
    std::mt19937 rng(99);
    LogCapture quiet;
    for (int iter = 0; iter < 20000; ++iter) {
        const std::string s = random_text(rng);
        std::vector<std::string> lines, jsons;
        size_t consumed = 0;
        for (auto it = std::sregex_iterator(s.begin(), s.end(), ans); it != std::sregex_iterator(); ++it) {
            // Set before the filter below, because a dropped line still counts as consumed.
            // Without any answer it stays 0.
            consumed = static_cast<size_t>(it->position(0) + it->length(0));
            const std::string line = (*it)[1].str();
            if (std::regex_search(line, bad)) continue;
            lines.push_back(line);
            std::smatch m;
            if (std::regex_search(line, m, box)) jsons.push_back(m[1].str());
        }
        const AtScanResult r = at_answer_scan(s);
        ASSERT_EQ(r.consumed, consumed) << testing::PrintToString(s);
        ASSERT_EQ(r.lines, lines) << testing::PrintToString(s);
        std::vector<std::string> mine;
        // The flat finder is compared here instead of r.box_infos, since the expression also
        // accepts text in braces that is not valid JSON and would never become a description.
        for (const std::string& l : r.lines) {
            std::string_view j;
            if (at_find_box_info_flat(l, &j)) mine.emplace_back(j);
        }
        ASSERT_EQ(mine, jsons) << testing::PrintToString(s);
    }
}

TEST(AnswerScan, ByteFilterAgreesWithTheRegularExpression) {
    const std::regex bad(R"([^\w\s"\+_\\\(\)\{\}:,，<>《》?？/、·~！@#￥%&、.\-\*\^]+?)");
    // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c) {
        const std::string line(1, static_cast<char>(c));
        EXPECT_EQ(at_result_line_allowed(line), !std::regex_search(line, bad)) << "byte " << c;
    }
}

TEST(ProbeInfo, AgreesWithTheRegularExpressions) {
    // Unlike the worker's expression, this one requires CR LF right after the closing brace, so
    // the lazy match runs past inner braces until it finds one at the end of the line.
    const std::regex desc("box_info:(\\{[^\\r]+?\\})\\r\\n");
    const std::regex id(R"re("boxId":\s*"(\w+)")re");
    const std::regex mac(R"re("boxMac":\s*"(\w+)")re");
    std::mt19937 rng(5);
    for (int iter = 0; iter < 20000; ++iter) {
        // Odd rounds insert a boxId and two rounds in three a boxMac, so a third of the rounds
        // have both for certain. The others mostly exercise the refusals.
        const std::string s = random_text(rng) + (iter % 2 ? "\"boxId\": \"04AB\"" : "") +
                              (iter % 3 ? "\"boxMac\":\"A1\"" : "") + random_text(rng);
        std::smatch d, i, m;
        // The id and the MAC are searched in the whole text, not just inside the description, and
        // the first match of each counts. The && may skip later searches, so the match results are
        // read only when expect is true.
        const bool expect = std::regex_search(s, d, desc) && std::regex_search(s, i, id) && std::regex_search(s, m, mac);
        AtProbeInfo got;
        ASSERT_EQ(at_probe_box_info(s, &got), expect) << testing::PrintToString(s);
        if (expect) {
            EXPECT_EQ(got.json, d[1].str());
            EXPECT_EQ(got.box_id, i[1].str());
            EXPECT_EQ(got.box_mac, m[1].str());
        }
    }
}

TEST(ProbeInfo, TypicalReplies) {
    AtProbeInfo p;
    const std::string reply = std::string("AT OK\r\n") + kDesc + "\r\n";
    ASSERT_TRUE(at_probe_box_info(reply, &p));
    EXPECT_EQ(p.box_id, "04AB12");
    EXPECT_EQ(p.box_mac, "A1B2C3D4E5F6");
    EXPECT_EQ(p.json, std::string(kDesc).substr(9));
    // A description spanning several lines does not qualify.
    EXPECT_FALSE(at_probe_box_info("box_info:{\"boxId\":\"1\",\r\n\"boxMac\":\"A1\"}\r\n", &p));
    // Nor one without its CR LF yet, or without a boxMac.
    EXPECT_FALSE(at_probe_box_info("box_info:{\"boxId\":\"1\",\"boxMac\":\"A1\"}", &p));
    EXPECT_FALSE(at_probe_box_info("box_info:{\"boxId\":\"1\"}\r\n", &p));
    // A nested object is read up to the brace before CR LF.
    ASSERT_TRUE(at_probe_box_info("box_info:{\"boxId\":\"1\",\"x\":{\"boxMac\":\"A1\"}}\r\n", &p));
    // The boxMac is found although it sits in the nested object, and the JSON keeps both closing
    // braces, where the worker's flat cut would stop at the first.
    EXPECT_EQ(p.json, "{\"boxId\":\"1\",\"x\":{\"boxMac\":\"A1\"}}");
}

}  // namespace
