// The frame parser, its bytes pushed in by the caller or pulled through its
// read callback: both ways must cut the same frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "frame_builder.h"
#include "msg_parser.h"
#include "protocol_test_util.h"
#include "q5_framer.h"

namespace {

using prototest::Bytes;
using prototest::cat;
using prototest::Feed;
using prototest::Framer;
using prototest::kBothWays;
using prototest::text;
using prototest::way_name;

Bytes conn(uint32_t state) { return q5_build_conn_frame(state); }
// Head type 102 makes every capture frame here 149 bytes long, a size that later tests count on.
// Deriving the time from the id keeps frames with different ids distinct in content.
Bytes capture(int64_t id) { return q5_build_capture_frame(q5_capture_spec_for_head(102, id, 1000 + id)); }
Bytes trig(uint32_t start) { return q5_build_trig_frame(start, {{5, 1, 2}, {6, 1, 3}}); }

// Marker and 12 header bytes with the given Length and CMD, no body.
Bytes bare_header(uint32_t length, uint16_t cmd) {
    Bytes h(kQ5FixedLen, 0);  // PkgType, DeviceType, DeviceID stay zero
    std::memcpy(h.data(), kQ5FrameMarker, kQ5MarkerLen);
    // Length sits at offsets 16 to 19, low byte first. A Length of 1015, which is 0x3F7, is
    // written as F7 03 00 00.
    for (int i = 0; i < 4; ++i) h[16 + i] = static_cast<uint8_t>(length >> (8 * i));
    h[20] = static_cast<uint8_t>(cmd);
    h[21] = static_cast<uint8_t>(cmd >> 8);
    return h;
}

// Each row compares whole frames by content, so a frame cut at the wrong offset, a lost frame and
// an extra one all fail. The rows with a refused header put a good frame behind it, because the
// point is that the parser resumes its search for the marker and does not skip the good bytes.
TEST(MsgParser, StreamsCutIntoTheRightFrames) {
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;   // one worker read each
        std::vector<Bytes> expect;   // frames, in order
    };
    const Bytes a = conn(1), b = capture(7), c = trig(40);
    const std::vector<Case> cases = {
        {"two frames in one chunk", {cat({a, b})}, {a, b}},
        {"text before, between and after", {cat({text("AT OK\r\nx\r\n"), a, text("junk"), b, text("tail")})}, {a, b}},
        {"frame split across three reads", {Bytes(b.begin(), b.begin() + 5), Bytes(b.begin() + 5, b.begin() + 30),
                                            Bytes(b.begin() + 30, b.end())}, {b}},
        {"broken marker right before a frame", {cat({text("+N"), a})}, {a}},
        {"longer broken marker before a frame", {cat({Bytes(kQ5FrameMarker, kQ5FrameMarker + 9), c})}, {c}},
        {"rejected header then a frame, same read", {cat({bare_header(20, 0), a})}, {a}},
        {"rejected header then a frame, later read", {bare_header(20, 0), a}, {a}},
        {"Length 13 refused", {cat({bare_header(13, e_wq_box_msg_notify_conn), Bytes(20, 0), b})}, {b}},
        {"Length 1015 refused", {cat({bare_header(1015, e_wq_msg_acq_pkg), c})}, {c}},
        {"frame starting inside a refused header", {cat({Bytes(a.begin(), a.begin() + 14), c})}, {c}},
        {"marker bytes only", {Bytes(kQ5FrameMarker, kQ5FrameMarker + 10)}, {}},
        {"garbage with 0xAB and '+'", {cat({Bytes{0xAB, '+', 0xAB, '+', '+', 'N', 0}, b, Bytes{'+'}, a})}, {b, a}},
    };
    for (const Feed way : kBothWays)
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(way_name(way)) + ": " + k.name);
        // A new framer for each row and each feeding way keeps leftover bytes of one case, such as
        // the ten lone marker bytes, from joining the next case's stream.
        Framer f(way);
        ASSERT_TRUE(f.ok());
        std::vector<Bytes> got;
        // Frames are gathered over all chunks, so a row states only which frames come out and not
        // during which read. The next test pins down the moment.
        for (const Bytes& ch : k.chunks)
            for (Bytes& fr : f.feed(ch)) got.push_back(std::move(fr));
        EXPECT_EQ(got, k.expect);
    }
}

TEST(MsgParser, FrameFedOneByteAtATimeAppearsOnItsLastByte) {
    const Bytes stream = cat({text("noise"), capture(1), conn(0), trig(3)});
    for (const Feed way : kBothWays) {
    SCOPED_TRACE(way_name(way));
    Framer f(way);
    size_t frames = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
        const std::vector<Bytes> got = f.feed(&stream[i], 1);
        // i + 1 is the number of bytes fed so far. The noise takes 5 bytes, the capture frame 149
        // and the connection frame 30, so frames must appear at bytes 154 and 184 and at the end
        // of the stream.
        const bool ends_frame = i + 1 == 5 + 149 || i + 1 == 5 + 149 + 30 || i + 1 == stream.size();
        // ASSERT stops at the first wrong byte. Going on would only repeat the failure for the
        // rest of the stream.
        ASSERT_EQ(got.size(), ends_frame ? 1u : 0u) << "byte " << i;
        frames += got.size();
    }
    EXPECT_EQ(frames, 3u);
    }
}

TEST(MsgParser, EverySplitPointOfTwoFrames) {
    const Bytes a = capture(9), b = conn(1);
    const Bytes stream = cat({a, text("\r\n"), b});
    for (const Feed way : kBothWays)
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Framer f(way);
        std::vector<Bytes> got = f.feed(stream.data(), cut);
        // The second part goes to the same framer as the first, because the bytes it kept from
        // before the cut are what completes a divided frame.
        for (Bytes& fr : f.feed(stream.data() + cut, stream.size() - cut)) got.push_back(std::move(fr));
        ASSERT_EQ(got, (std::vector<Bytes>{a, b})) << way_name(way) << " cut " << cut;
    }
}

// A chunk that begins with a whole frame while nothing is held gets that
// frame back where it lies; whatever follows must come out as if it had been
// copied: the next frames, a frame split over the next chunk, text between.
TEST(MsgParser, FrameHandedWhereItLiesLeavesTheSameState) {
    const Bytes a = capture(1), b = trig(7), c = conn(1);
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::vector<Bytes> frames;
    };
    const Bytes ab = cat({a, b}), c1(c.begin(), c.begin() + 20), c2(c.begin() + 20, c.end());
    const Case cases[] = {
        {"two whole frames", {ab}, {a, b}},
        {"whole frame, then a split one", {cat({a, c1}), c2}, {a, c}},
        {"whole frame, text, frame", {cat({a, text("OK\r\n"), b})}, {a, b}},
        {"split frame, then whole ones", {c1, cat({c2, a}), b}, {c, a, b}},
        {"frame longer than its chunk", {Bytes(a.begin(), a.end() - 1), Bytes(a.end() - 1, a.end())}, {a}},
    };
    for (const Case& k : cases) {
        for (const Feed way : kBothWays) {
            Framer f(way);
            std::vector<Bytes> got;
            for (const Bytes& ch : k.chunks)
                for (Bytes& fr : f.feed(ch)) got.push_back(std::move(fr));
            EXPECT_EQ(got, k.frames) << k.name << ", " << way_name(way);
        }
    }
    // Where the frame is handed out: inside the chunk, not a copy.
    Framer f;
    int32_t used = 0;
    const Bytes chunk = cat({a, c1});
    const void* frame = msg_parser_push(f.parser(), chunk.data(), static_cast<int32_t>(chunk.size()), &used);
    EXPECT_EQ(frame, static_cast<const void*>(chunk.data()));
    EXPECT_EQ(used, static_cast<int32_t>(a.size()));
}

TEST(MsgParser, LengthRuleAtTheFramer) {
    // Marker + header + enough body for any accepted length, fed to a fresh framer.
    for (uint16_t cmd : {uint16_t(e_wq_msg_acq_pkg), uint16_t(e_wq_box_msg_trig_msg),
                         uint16_t(e_wq_box_msg_notify_conn), uint16_t(851)}) {
        // The values lie on both sides of the limits 14 and 1014. The last two make Length + 10
        // wrap in 32 bits, 0xFFFFFFF7 to 1 and 0xFFFFFFFF to 9, so a parser that looked only at a
        // small sum would take them for short frames.
        for (uint32_t length : {0u, 13u, 14u, 15u, 500u, 1013u, 1014u, 1015u, 2000u, 0xFFFFFFF7u, 0xFFFFFFFFu}) {
            Bytes s = bare_header(length, cmd);
            // A Length of 1015 would need 1025 bytes. With 1030 supplied, getting no frame means
            // that the header was refused and not that the parser is still waiting for the body.
            s.resize(1030, 0x55);
            Framer f;
            const std::vector<Bytes> got = f.feed(s);
            // This restates the rule independently of the parser: a known command and a Length
            // from 14 to 1014, which gives frames of 24 to 1024 bytes.
            const bool accept = cmd != 851 && length >= 14 && length <= 1014;
            ASSERT_EQ(got.size(), accept ? 1u : 0u) << "cmd " << cmd << " Length " << length;
            if (accept) {
                EXPECT_EQ(got[0].size(), length + 10);
            }
        }
    }
}

TEST(MsgParser, PartialFrameSurvivesBetweenPasses) {
    Framer f;
    const Bytes a = capture(2);
    EXPECT_TRUE(f.feed(a.data(), 100).empty());
    EXPECT_TRUE(f.feed(nullptr, 0).empty());  // a read that brought nothing
    // The remaining 49 of the 149 bytes must join the 100 already held. The empty feed in between
    // may neither discard them nor count as the end of the stream.
    const std::vector<Bytes> got = f.feed(a.data() + 100, a.size() - 100);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], a);
    msg_parser_reset(f.parser());
    EXPECT_TRUE(f.feed(a.data() + 50, a.size() - 50).empty());  // a reset drops the partial frame
}

TEST(MsgParser, BrokenMarkerLogsOncePerPartialMatch) {
    // The capture is declared before the framer and so outlives it, since locals are destroyed in
    // reverse order.
    prototest::LogCapture log;
    Framer f;
    // '+' and 'N' match and 'X' does not, so the report gives 2 matched bytes, the offending byte
    // 58 and the expected 6f, which is 'o'.
    f.feed(text("+NX"));
    f.feed(text("QQQ"));  // plain garbage after the report: no more lines
    f.feed(Bytes{'+', 'N', 'o', 0xAB});  // 0xAB is not reported
    f.feed(text("+NY"));
    const std::vector<std::string> lines = log.lines();
    size_t n = 0;
    // The comparison adds 1 for each matching line. The total of 2 shows that neither the plain
    // garbage nor the 0xAB break added a report, which the two exact texts below would not show by
    // themselves.
    for (const std::string& l : lines) n += l.find("msg_start_cmp: ") != std::string::npos;
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(log.count_containing(") msg_start_cmp: 2, src 58,X expect: 6f\n\n"), 1u);
    EXPECT_EQ(log.count_containing(") msg_start_cmp: 2, src 59,Y expect: 6f\n\n"), 1u);
}

// Whether a broken partial match was already reported is a parser's own
// state: handles reading at the same time do not silence each other.
TEST(MsgParser, EachParserReportsItsOwnBrokenMarker) {
    prototest::LogCapture log;
    Framer a, b;
    // Both parsers hold two matched bytes before either match is broken. A flag shared between
    // them would be set by the first report and would suppress the second.
    a.feed(text("+N"));
    b.feed(text("+N"));
    a.feed(text("X"));
    b.feed(text("Y"));
    EXPECT_EQ(log.count_containing(") msg_start_cmp: 2, src 58,X expect: 6f\n\n"), 1u);
    EXPECT_EQ(log.count_containing(") msg_start_cmp: 2, src 59,Y expect: 6f\n\n"), 1u);
}

// Random headers after the marker and random tails: every frame handed out
// lies inside the parser's buffer and has the length the rule allows. Run
// under AddressSanitizer this also shows that nothing reads outside a buffer.
TEST(MsgParser, ArbitraryHeaderBytesStayInBounds) {
    // The fixed seed gives the same byte sequence on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    Framer f;
    for (int iter = 0; iter < 4000; ++iter) {
        Bytes s(kQ5FrameMarker, kQ5FrameMarker + kQ5MarkerLen);
        const size_t tail = rng() % 1400;
        for (size_t i = 0; i < 12 + tail; ++i) s.push_back(static_cast<uint8_t>(rng()));
        if (iter % 3 == 0) {  // a plausible command and length now and then
            // Offsets 20 and 21 hold the command, low byte first, here 0x0352. Purely random
            // headers would almost never pass the length rule, as only 1001 of the 2^32 possible
            // Length values are accepted.
            s[20] = 0x52;
            s[21] = 0x03;
            // Values from 0 to 1099 fall inside the accepted range as well as below 14 and above
            // 1014.
            const uint32_t len = rng() % 1100;
            for (int i = 0; i < 4; ++i) s[16 + i] = static_cast<uint8_t>(len >> (8 * i));
        }
        // The framer is kept across iterations, so an unfinished frame from one round takes its
        // missing bytes from the next. The added 1 keeps the step size from being zero.
        for (const Bytes& fr : f.feed_in_steps(s, 1 + rng() % 600)) {
            ASSERT_GE(fr.size(), 24u);
            ASSERT_LE(fr.size(), 1024u);
            Q5FrameView v;
            // The order matters: the view is built only for a frame whose check value passed, and
            // v is read only after q5_frame_view has succeeded and filled it.
            if (q5_frame_check(fr.data(), static_cast<int32_t>(fr.size())) &&
                q5_frame_view(fr.data(), static_cast<int32_t>(fr.size()), &v)) {
                Q5CaptureView cv;
                Q5TrigView tv;
                bool c;
                if (q5_capture_view(v, 4, 3, &cv)) {
                    ASSERT_LE(cv.acc, fr.data() + fr.size());
                }
                q5_trig_view(v, &tv);
                ASSERT_LE(tv.count, 5);
                q5_conn_view(v, &c);
            }
        }
    }
    // The framer still finds a good frame afterwards.
    msg_parser_reset(f.parser());
    // Without the reset just before, a random header still waiting for its body could swallow
    // these 30 bytes as part of its own frame.
    EXPECT_EQ(f.feed(conn(1)).size(), 1u);
}

void* failing_alloc(size_t) { return nullptr; }
// Creation only needs a read callback that is not null. No parser is ever obtained with this one,
// so it is never asked for bytes.
int32_t no_read(void*, void*, int32_t) { return 0; }

TEST(MsgParser, CreationRefusesBadConfigurations) {
    prototest::LogCapture log;
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*edit)(T_MParserNew&);
    };
    const Case cases[] = {
        {"start_len 0", [](T_MParserNew& a) { a.start_len = 0; }},
        {"header_len 0", [](T_MParserNew& a) { a.header_len = 0; }},
        {"header shorter than marker", [](T_MParserNew& a) { a.header_len = 5; }},
        {"buffer shorter than header", [](T_MParserNew& a) { a.max_len = 10; }},
        {"no length callback", [](T_MParserNew& a) { a.get_len_cb = nullptr; }},
        {"no read callback", [](T_MParserNew& a) { a.msg_read_cb = nullptr; }},
        {"no marker", [](T_MParserNew& a) { a.start = nullptr; }},
    };
    for (const Case& c : cases) {
        // Each row starts from a complete configuration and spoils a single field, so a null
        // result can be traced to that field.
        T_MParserNew a = q5_parser_attr(no_read, nullptr);
        c.edit(a);
        EXPECT_EQ(msg_parser_creat(&a, std::malloc), nullptr) << c.name;
    }
    T_MParserNew a = q5_parser_attr(no_read, nullptr);
    EXPECT_EQ(msg_parser_creat(&a, failing_alloc), nullptr);
    // The count of exactly 1 also shows that the refused configurations above did not produce this
    // allocation message.
    EXPECT_EQ(log.count_containing("assert(to_alloc, return nullptr)"), 1u);
    EXPECT_EQ(msg_parser_read_static(nullptr), nullptr);
}

TEST(MsgParser, MarkerIsCopiedAtCreation) {
    uint8_t marker[kQ5MarkerLen];
    std::memcpy(marker, kQ5FrameMarker, sizeof marker);
    RingBytes* ring = ring_bytes_creat(10240, std::malloc, nullptr);
    T_MParserNew a = q5_parser_attr(q5_ring_read_cb, ring);
    a.start = marker;
    MsgParser* p = msg_parser_creat(&a, std::malloc);
    ASSERT_NE(p, nullptr);
    // A parser that had kept the pointer would now compare the stream with zeros and would not
    // find the frame put in below.
    std::memset(marker, 0, sizeof marker);  // the caller's storage may be temporary
    const Bytes fr = conn(1);
    ring_bytes_put(ring, fr.data(), static_cast<int32_t>(fr.size()));
    EXPECT_NE(msg_parser_read_static(p), nullptr);
    // The parser goes first because its read callback works on the ring.
    msg_parser_del(p, std::free);
    ring_bytes_del(ring, std::free);
}

}  // namespace
