// Check value and bounded payload views of frames the framer hands out, and
// the stream that cuts a handle's reads into text answers and frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_builder.h"
#include "protocol_test_util.h"
#include "q5_framer.h"

namespace {

using prototest::Bytes;
using prototest::cat;
using prototest::text;

// Takes the whole frame from the marker to the trailer, as the framer hands it out.
bool check(const Bytes& f) { return q5_frame_check(f.data(), static_cast<int32_t>(f.size())); }

TEST(FrameCheck, CrcAndBypassValue) {
    // These options are reused by each row, which sets the check mode again, and are put back to
    // defaults before the trailer test.
    Q5FrameOptions o;
    struct Case {
        const char* name;
        Q5Check check;
        bool corrupt_payload;
        bool accept;
    };
    const Case cases[] = {
        {"correct CRC", Q5Check::crc, false, true},
        {"wrong CRC", Q5Check::bad_crc, false, false},
        {"payload changed after CRC", Q5Check::crc, true, false},
        {"0xEDDE accepted whatever the content", Q5Check::no_check, true, true},
    };
    for (const Case& c : cases) {
        o.check = c.check;
        Bytes f = q5_build_capture_frame(q5_capture_spec_for_head(102, 1, 2), o);
        // The payload starts at offset 22 and is 123 bytes long, so offset 60 lies well inside it.
        // Flipping one bit there leaves the stored check value behind the content: the CRC row
        // must fail, while the row with the bypass value must still pass.
        if (c.corrupt_payload) f[60] ^= 0x40;
        EXPECT_EQ(check(f), c.accept) << c.name;
    }
    // Trailer bytes may hold anything.
    o = Q5FrameOptions{};
    // The trailer is the last two bytes of the frame, behind the check value and outside what the
    // CRC covers. The bytes DE ED are the bypass value low byte first, placed where they must have
    // no influence.
    o.trailer[0] = 0xDE;
    o.trailer[1] = 0xED;
    EXPECT_TRUE(check(q5_build_conn_frame(0, o)));
}

// Length counts from offset 8 up to and including the check value, and two trailer bytes follow.
// With Length 14 the counted part ends at offset 22, so the check value falls on offsets 20 and
// 21, where CMD lies.
TEST(FrameCheck, ShortestFrameOverlapsCrcWithCmd) {
    // Length 14: no payload, the check value is the CMD field itself.
    Bytes f(kQ5FrameMarker, kQ5FrameMarker + kQ5MarkerLen);
    // After the 10 marker bytes come six zero bytes, of which offsets 12 to 15 are the DeviceID,
    // then Length 14, CMD 0x0352 and two trailer bytes, 24 bytes in all.
    f.insert(f.end(), {0, 0, 0, 0, 0, 0, 14, 0, 0, 0, 0x52, 0x03, 0, 0});
    ASSERT_EQ(q5_msg_get_len(f.data()), 24);
    EXPECT_FALSE(check(f));
    // Only a header whose own CRC equals its CMD passes: find a DeviceID for that.
    bool found = false;
    // Changing the DeviceID changes the CRC but leaves CMD as it is. A 16-bit value matches about
    // once in 65536 tries, so a million ids are ample, and the bound ends the search if the check
    // never passes.
    for (uint32_t id = 0; id < 1000000 && !found; ++id) {
        for (int i = 0; i < 4; ++i) f[12 + i] = static_cast<uint8_t>(id >> (8 * i));
        found = check(f);
    }
    ASSERT_TRUE(found);
    Q5FrameView v;
    // A passed check is therefore no promise of a payload. Callers must also look at the result of
    // q5_frame_view before they use the view.
    EXPECT_FALSE(q5_frame_view(f.data(), 24, &v));  // and it has no payload to dispatch
}

TEST(FrameView, RefusesFramesTooShortForTheirLayout) {
    struct Case {
        const char* name;
        uint16_t cmd;
        size_t payload;
        bool ok;
    };
    // A capture payload has 37 header bytes, 10 samples of 4 channels at 2 bytes (80) and one
    // sample of 3 axes at 2 bytes (6), together 123. The rows with 37 and 122 bytes keep sample
    // counts in the header that the payload cannot satisfy.
    const Case cases[] = {
        {"connection notice, 4 bytes", e_wq_box_msg_notify_conn, 4, true},
        {"connection notice, 3 bytes", e_wq_box_msg_notify_conn, 3, false},
        {"connection notice, extra bytes ignored", e_wq_box_msg_notify_conn, 10, true},
        {"trigger, 96 bytes", e_wq_box_msg_trig_msg, 96, true},
        {"trigger, 95 bytes", e_wq_box_msg_trig_msg, 95, false},
        {"capture header only", e_wq_msg_acq_pkg, 37, false},  // counts below need samples
        {"capture one byte short", e_wq_msg_acq_pkg, 122, false},
        {"capture complete", e_wq_msg_acq_pkg, 123, true},
    };
    const Bytes full = q5_build_capture_payload(q5_capture_spec_for_head(102, 0, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture row cuts the real payload down, so its header still announces all samples. The
        // other commands start from zeros of the wanted size.
        Bytes payload = c.cmd == e_wq_msg_acq_pkg ? full : Bytes(c.payload, 0);
        payload.resize(c.payload);
        // The flag is set so that the expected result differs from the initial false of the
        // variable that receives it.
        if (c.cmd == e_wq_box_msg_notify_conn && c.payload >= 1) payload[0] = 1;
        const Bytes f = q5_build_frame(c.cmd, payload);
        Q5FrameView v;
        // The outer frame is well formed in every row, because the builder sets Length from the
        // payload it gets. Only the view for the specific command may refuse.
        ASSERT_TRUE(q5_frame_view(f.data(), static_cast<int32_t>(f.size()), &v));
        EXPECT_EQ(v.cmd, c.cmd);
        EXPECT_EQ(v.payload_len, c.payload);
        bool ok = false;
        if (c.cmd == e_wq_msg_acq_pkg) {
            Q5CaptureView cv;
            ok = q5_capture_view(v, 4, 3, &cv);
        } else if (c.cmd == e_wq_box_msg_trig_msg) {
            Q5TrigView tv;
            ok = q5_trig_view(v, &tv);
        } else {
            bool connected = false;
            ok = q5_conn_view(v, &connected);
            if (ok) {
                EXPECT_TRUE(connected);
            }
        }
        EXPECT_EQ(ok, c.ok);
    }
    // The Length field must agree with the length the framer reported.
    const Bytes f = q5_build_conn_frame(1);
    Q5FrameView v;
    // The frame has 30 bytes and its Length of 20 says the same, since 20 + 10 = 30. Claiming 29
    // breaks that agreement, and the view must be refused.
    EXPECT_FALSE(q5_frame_view(f.data(), static_cast<int32_t>(f.size()) - 1, &v));
}

TEST(FrameView, CaptureSamples) {
    Q5CaptureSpec s = q5_capture_spec_for_head(102, 77, 123456789);
    // 40 values are 10 samples of 4 channels. The two extremes at the ends check the sign handling
    // and that the first and the last index reach the right bytes.
    s.eeg.assign(40, 5);
    s.eeg[0] = -32768;
    s.eeg[39] = 32767;
    s.acc = {-1, 0, 4000};
    const Bytes f = q5_build_capture_frame(s);
    Q5FrameView v;
    Q5CaptureView c;
    ASSERT_TRUE(q5_frame_view(f.data(), static_cast<int32_t>(f.size()), &v));
    ASSERT_TRUE(q5_capture_view(v, 4, 3, &c));
    EXPECT_EQ(c.pkg_id, 77);
    EXPECT_EQ(c.time_ms, 123456789);
    EXPECT_EQ(c.eeg_sample_len, 10);
    EXPECT_EQ(c.acc_sample_len, 1);
    EXPECT_EQ(q5_eeg_sample(c.eeg, 0), -32768);
    EXPECT_EQ(q5_eeg_sample(c.eeg, 1), 5);
    EXPECT_EQ(q5_eeg_sample(c.eeg, 39), 32767);
    // The acceleration samples follow the 37 header bytes and the 80 bytes of EEG, so they begin
    // at payload offset 117. The view points into the frame itself, which must therefore stay
    // alive while the view is used.
    EXPECT_EQ(c.acc, f.data() + kQ5FixedLen + 117);
    EXPECT_EQ(q5_acc_sample(c.acc, 0), -1);
    EXPECT_EQ(q5_acc_sample(c.acc, 2), 4000);
}

TEST(FrameView, TriggerEntriesAreBounded) {
    struct Case {
        uint32_t start;
        // 64 bits leave room for -1 beside every 32-bit index. In the rows that use it the count
        // equals the number of entries supplied.
        int64_t end;
        size_t entries;
        int32_t count;
    };
    // The count is end minus start, limited to the five entries a payload can hold: 10 to 110
    // would be 100 but gives 5. An end below the start gives 0, also for 0xFFFFFFFE to 1, where
    // unsigned subtraction would have given 3.
    const Case cases[] = {{10, -1, 3, 3}, {10, -1, 5, 5}, {10, 110, 5, 5}, {10, 9, 2, 0}, {10, 10, 0, 0},
                          {0xFFFFFFFEu, 1, 2, 0}};
    for (const Case& c : cases) {
        std::vector<Q5TrigEntry> e;
        // Time and value both encode the position, so an entry read from the wrong place shows up
        // in the comparison below.
        for (size_t k = 0; k < c.entries; ++k) e.push_back({static_cast<int64_t>(1000 + k), 1, static_cast<uint8_t>(k)});
        const Bytes f = q5_build_trig_frame(c.start, e, {}, c.end);
        Q5FrameView v;
        Q5TrigView t;
        ASSERT_TRUE(q5_frame_view(f.data(), static_cast<int32_t>(f.size()), &v));
        ASSERT_TRUE(q5_trig_view(v, &t));
        EXPECT_EQ(t.start_tri_index, c.start);
        EXPECT_EQ(t.count, c.count) << "start " << c.start << " end " << c.end;
        for (int32_t k = 0; k < t.count; ++k) {
            EXPECT_EQ(t.trig[k].trig_ms, 1000 + k);
            EXPECT_EQ(t.trig[k].trig_v, k);
        }
    }
}

}  // namespace

namespace {

// What a stream handed out, in order: "T:<text>", "F:<cmd>" or "B" (broken).
struct PieceLog final : Q5Stream::Sink {
    // The pieces keep the order and the boundaries of the callbacks, while all_text joins the text
    // alone for tests in which the boundaries may vary.
    std::vector<std::string> pieces;
    std::string all_text;
    void on_text(const uint8_t* t, size_t n) override {
        pieces.push_back("T:" + std::string(reinterpret_cast<const char*>(t), n));
        all_text.append(reinterpret_cast<const char*>(t), n);
    }
    void on_frame(const Q5FrameView& f) override { pieces.push_back("F:" + std::to_string(f.cmd)); }
    void on_broken_frame() override { pieces.push_back("B"); }
};

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(Q5Stream, TextAndFramesComeBackInStreamOrder) {
    const Bytes conn = q5_build_conn_frame(1);
    const Bytes cap = q5_build_capture_frame(q5_capture_spec_for_head(102, 3, 1003));
    Q5FrameOptions bad;
    // Only the check value is wrong and the header stays valid. The stream can still cut out the
    // whole frame and report it as broken, so its bytes do not leak into the text.
    bad.check = Q5Check::bad_crc;
    const Bytes broken = q5_build_conn_frame(0, bad);
    const std::string c = "F:" + std::to_string(e_wq_box_msg_notify_conn);
    const std::string k = "F:" + std::to_string(e_wq_msg_acq_pkg);
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;  // one read each
        std::vector<std::string> expect;
    };
    const std::vector<Case> cases = {
        {"text only", {text("AT+OK\r\n")}, {"T:AT+OK\r\n"}},
        {"text, frame, text", {cat({text("A\r\n"), conn, text("B")})}, {"T:A\r\n", c, "T:B"}},
        {"frames back to back", {cat({conn, cap})}, {c, k}},
        {"a broken frame is no text", {cat({text("x"), broken, text("y")})}, {"T:x", "B", "T:y"}},
        // A frame's first bytes came as text with the read that held them;
        // the read that completes it hands out only what follows.
        {"frame over two reads",
         {cat({text("a"), Bytes(conn.begin(), conn.begin() + 12)}), cat({Bytes(conn.begin() + 12, conn.end()), text("b")})},
         {"T:a" + str(Bytes(conn.begin(), conn.begin() + 12)), c, "T:b"}},
        {"an empty read", {Bytes{}}, {}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Q5Stream stream;
        PieceLog log;
        // One stream serves all chunks of a row, since a frame begun in one read is completed from
        // what the stream remembers.
        for (const Bytes& ch : t.chunks) stream.feed(ch.data(), ch.size(), log);
        EXPECT_EQ(log.pieces, t.expect);
    }
}

// However the reads fall, the frames are the same, and the text is the
// stream without the frames that were completed inside one read.
TEST(Q5Stream, EveryReadSplitGivesTheSameFrames) {
    const Bytes a = q5_build_capture_frame(q5_capture_spec_for_head(101, 8, 1800));
    const Bytes b = q5_build_trig_frame(4, {{5, 1, 2}});
    const Bytes head = text("AT+box_info:{}\r\n");
    // The stream ends in the first three marker bytes. They start no frame, and the text check
    // below expects them to be handed out and not held back.
    const Bytes stream = cat({head, a, text("OK\r\n"), b, text("+No")});
    const std::vector<std::string> frames = {"F:" + std::to_string(e_wq_msg_acq_pkg),
                                             "F:" + std::to_string(e_wq_box_msg_trig_msg)};
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Q5Stream s;
        PieceLog log;
        s.feed(stream.data(), cut, log);
        s.feed(stream.data() + cut, stream.size() - cut, log);
        std::vector<std::string> got;
        for (const std::string& p : log.pieces)
            if (p[0] == 'F') got.push_back(p);
        ASSERT_EQ(got, frames) << "cut " << cut;
        // The comparisons are strict: a cut exactly at the start or the end of a frame leaves it
        // whole within one read.
        const bool cut_in_a = cut > head.size() && cut < head.size() + a.size();
        // The 4 is the size of the "OK\r\n" between the two frames.
        const size_t b_at = head.size() + a.size() + 4;
        const bool cut_in_b = cut > b_at && cut < b_at + b.size();
        // With a cut inside a frame, its first bytes have already gone out as text, so the text
        // check applies only to the other cuts. The frames must be right for every cut.
        if (!cut_in_a && !cut_in_b) {
            ASSERT_EQ(log.all_text, "AT+box_info:{}\r\nOK\r\n+No") << "cut " << cut;
        }
    }
}

TEST(Q5Stream, NothingOfALongReadIsDropped) {
    Q5Stream s;
    PieceLog log;
    const Bytes conn = q5_build_conn_frame(1);
    // The text alone exceeds kReadSize by 100 bytes, so the frame and the closing text lie beyond
    // the first kReadSize bytes of this single feed.
    const Bytes big = cat({Bytes(Q5Stream::kReadSize + 100, 'z'), conn, text("end")});
    s.feed(big.data(), big.size(), log);
    // Three pieces mean that the long text arrived in one call, followed by the frame and the
    // closing text.
    ASSERT_EQ(log.pieces.size(), 3u);
    EXPECT_EQ(log.all_text, std::string(Q5Stream::kReadSize + 100, 'z') + "end");
}
