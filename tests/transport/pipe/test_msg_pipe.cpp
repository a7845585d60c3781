// Notification pipe datagrams, received on a loopback UDP socket.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "msg_pipe.h"
#include "net_loopback.h"

namespace {

// A sender with a hand-driven clock and a consumer socket.
struct NetMsgPipe : ::testing::Test {
    // The lambda in the next member reads this through the captured this pointer, so it must be
    // declared first: it is then built before the sender and destroyed after it. Time moves only
    // when a test adds to it.
    std::atomic<uint32_t> clock_ms{1000};
    GMsgPIPE sender{[this] { return clock_ms.load(); }};
    netpeer::Udp consumer;

    std::string next(int timeout_ms = 2000) {
        std::string d;
        if (!consumer.recv(d, timeout_ms)) return "<none>";
        return d;
    }
    // Success costs the full 200 ms wait. A datagram that does arrive is consumed and its text
    // lost.
    bool nothing_arrives() {
        std::string d;
        return !consumer.recv(d, 200);
    }
};

// The count-and-character constructor is needed because appending the literal "\0" would add
// nothing: it reads as an empty C string.
std::string with_nul(const std::string& s) { return s + std::string(1, '\0'); }

// Holds no closing NUL, so comparisons go through with_nul. The box MAC has no colons and the head
// MAC has them because each text appears just as the test passed it in.
const char* kHandleHead =
    "{\n"
    "\t\"box\":\t{\n"
    "\t\t\"mac\":\t\"A1B2C3D4E5F6\",\n"
    "\t\t\"id\":\t\"21AB12\",\n"
    "\t\t\"name\":\t\"box one\"\n"
    "\t},\n"
    "\t\"head\":\t{\n"
    "\t\t\"mac\":\t\"11:22:33:44:55:66\",\n"
    "\t\t\"id\":\t\"WQH220033445566\",\n"
    "\t\t\"name\":\t\"Q66-5566\"\n"
    "\t}\n"
    "}";

}  // namespace

TEST(NetMsgPipeHead, HandleHeaderListsBoxBeforeHeadAndEndsWithNul) {
    MsgPIPE pipe;
    // The head is described before the box, so the expected text shows that the output order does
    // not follow the call order.
    pipe.describe_head("11:22:33:44:55:66", "", "");
    pipe.describe_box("A1B2C3D4E5F6", "21AB12", "box one");
    pipe.describe_head("11:22:33:44:55:66", "WQH220033445566", "Q66-5566");  // replaces
    EXPECT_EQ(pipe.head(), with_nul(kHandleHead));

    // A plain header replaces the whole described JSON, and the closing NUL is still added.
    pipe.set_head("MRWQKROSDKSOCK");
    EXPECT_EQ(pipe.head(), with_nul("MRWQKROSDKSOCK"));
}

TEST(NetMsgPipeHead, TextsAreEscapedAsJson) {
    MsgPIPE pipe;
    pipe.describe_box("m", "i", "quote\" back\\ tab\t");
    // Unescaped once by C++, the search text holds a backslash before the quote, a doubled
    // backslash, and a backslash followed by the letter t instead of a raw tab.
    EXPECT_NE(pipe.head().find("\"name\":\t\"quote\\\" back\\\\ tab\\t\""), std::string::npos);
}

TEST_F(NetMsgPipe, NothingIsSentBeforeAnAnnouncement) {
    MsgPIPE pipe(&sender);
    // With a header in place, the refusals below come from the lack of a consumer and not from an
    // empty header.
    pipe.set_head("H");
    EXPECT_FALSE(pipe.get_notify_en());
    EXPECT_FALSE(pipe.notify("x"));
    EXPECT_FALSE(pipe.notify_sws_trigger());
    EXPECT_TRUE(nothing_arrives());
}

TEST_F(NetMsgPipe, DataBlockIsSentByteForByte) {
    MsgPIPE pipe(&sender);
    pipe.describe_box("A1B2C3D4E5F6", "21AB12", "box one");
    pipe.describe_head("11:22:33:44:55:66", "WQH220033445566", "Q66-5566");
    ASSERT_TRUE(sender.set_notify_en("127.0.0.1", consumer.port()));

    // 8 EEG channels x 50 instants, 3 accelerometer channels x 25 instants.
    std::vector<int32_t> eeg(400), acc(75);
    // Values run from -32768 to 366232 (399 * 1000 - 32768), so a sample cut to 16 bits would be
    // noticed, and no two are equal, so a shift or swap would be too. The accelerometer values, -1
    // to -75, check the sign.
    for (size_t i = 0; i < eeg.size(); ++i) eeg[i] = static_cast<int32_t>(i) * 1000 - 32768;
    for (size_t i = 0; i < acc.size(); ++i) acc[i] = -static_cast<int32_t>(i) - 1;
    KroNotifyData block{};
    block.time_stamp = 999;  // the smoothed stamp: not what the pipe carries
    block.pkg_id = 123456;   // the box's packet number: not what the pipe carries
    // This is the number that appears as "pkg_id" in the description below.
    block.notify_id = 7;
    block.eeg = eeg.data();
    block.eeg_ch_count = 8;
    block.eeg_count = 50;
    block.acc = acc.data();
    block.acc_ch_count = 3;
    block.acc_count = 25;
    // The time stamp is passed beside the block and is too large for 32 bits, so it must be
    // printed as a full 64-bit integer.
    ASSERT_TRUE(pipe.notify_data_block(1767225600123LL, block));

    // The datagram is three NUL-terminated texts (header, type tag, description) followed by raw
    // samples. Offsets in the description count from the first sample byte, not from the start of
    // the datagram: 8 * 50 * 4 = 1600 bytes of EEG put the accelerometer at 1600.
    std::string expect = with_nul(kHandleHead);
    expect += with_nul("{\"type\":\"data\"}");
    expect += with_nul(
        "{\n"
        "\t\"timestamp\":\t1767225600123,\n"
        "\t\"pkg_id\":\t7,\n"
        "\t\"eeg_ch_count\":\t8,\n"
        "\t\"eeg_count\":\t50,\n"
        "\t\"acc_ch_count\":\t3,\n"
        "\t\"acc_count\":\t25,\n"
        "\t\"eeg_offset\":\t0,\n"
        "\t\"acc_offset\":\t1600,\n"
        "\t\"dataformat\":\t\"int32\"\n"
        "}");
    const size_t samples_at = expect.size();
    std::string got = next();
    // Must stop the test on a mismatch, because the reads below go through a raw pointer and would
    // run past the end of a short datagram. The last 300 bytes are 3 * 25 * 4.
    ASSERT_EQ(got.size(), samples_at + 1600 + 300);
    EXPECT_EQ(got.substr(0, samples_at), expect);
    // Little-endian int32, EEG then accelerometer, in delivery order.
    auto le = [&](size_t at) {
        // Unsigned bytes keep values from 0x80 up from being sign-extended before the shifts. The
        // first sample, bytes 00 80 FF FF, gives 0xFFFF8000, which is -32768 on a host of either
        // byte order.
        const auto* p = reinterpret_cast<const unsigned char*>(got.data() + at);
        return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                    uint32_t(p[3]) << 24);
    };
    for (size_t i = 0; i < eeg.size(); ++i) ASSERT_EQ(le(samples_at + 4 * i), eeg[i]) << i;
    for (size_t i = 0; i < acc.size(); ++i) ASSERT_EQ(le(samples_at + 1600 + 4 * i), acc[i]) << i;
}

TEST_F(NetMsgPipe, InconsistentOrOversizedBlocksAreNotSent) {
    MsgPIPE pipe(&sender);
    pipe.set_head("H");
    ASSERT_TRUE(sender.set_notify_en("127.0.0.1", consumer.port()));
    std::vector<int32_t> big(8 * 2100);  // 67 200 bytes of EEG: over one datagram
    struct Case {
        const char* what;
        int32_t* eeg;
        int32_t ch, count;
    } cases[] = {
        {"missing samples", nullptr, 2, 5},
        {"negative count", big.data(), 2, -1},
        {"too large", big.data(), 8, 2100},
    };
    for (const auto& c : cases) {
        // The accelerometer fields stay zero, so the EEG fields alone cause each refusal.
        KroNotifyData b{};
        b.eeg = c.eeg;
        b.eeg_ch_count = c.ch;
        b.eeg_count = c.count;
        EXPECT_FALSE(pipe.notify_data_block(0, b)) << c.what;
    }
    EXPECT_TRUE(nothing_arrives());
    // An empty block is consistent and goes out.
    KroNotifyData empty{};
    // Null sample pointers are accepted here because the counts are zero as well.
    EXPECT_TRUE(pipe.notify_data_block(5, empty));
    std::string got = next();
    EXPECT_NE(got.find("\"acc_offset\":\t0,"), std::string::npos);
}

TEST_F(NetMsgPipe, StimulationRequestIsSentByteForByte) {
    MsgPIPE pipe(&sender);
    pipe.describe_box("A1B2C3D4E5F6", "21AB12", "box one");
    pipe.describe_head("11:22:33:44:55:66", "WQH220033445566", "Q66-5566");
    ASSERT_TRUE(sender.set_notify_en("127.0.0.1", consumer.port()));
    ASSERT_TRUE(pipe.notify_sws_trigger());
    std::string body = msg_pipe_trigger_body();
    // 18 characters of tag, its NUL and the 11 characters of "sws_trigger" make 30. The header is
    // not part of the body, and no NUL follows the last text.
    EXPECT_EQ(body.size(), 30u);
    EXPECT_EQ(next(), with_nul(kHandleHead) + with_nul("{\"type\":\"trigger\"}") + "sws_trigger");
}

TEST_F(NetMsgPipe, ConsumerIsDroppedAfterTenSilentSeconds) {
    MsgPIPE pipe(&sender);
    pipe.set_head("H");
    ASSERT_TRUE(sender.set_notify_en("127.0.0.1", consumer.port()));
    clock_ms += 10000;  // exactly the time-out: still alive
    EXPECT_TRUE(pipe.get_notify_en());
    EXPECT_TRUE(pipe.notify("a"));
    EXPECT_EQ(next(), with_nul("H") + "a");

    // The datagram sent at 11000 did not extend the consumer's life: age counts from the
    // announcement at 1000, so 11001 is too late.
    clock_ms += 1;  // one millisecond more: expired
    EXPECT_FALSE(pipe.get_notify_en());
    EXPECT_FALSE(pipe.notify("b"));
    EXPECT_EQ(sender.current_consumer(), "");
    EXPECT_TRUE(nothing_arrives());

    // The next announcement brings it back.
    ASSERT_TRUE(sender.set_notify_en("127.0.0.1", consumer.port()));
    EXPECT_TRUE(pipe.notify("c"));
    EXPECT_EQ(next(), with_nul("H") + "c");
}

TEST_F(NetMsgPipe, RepeatedAnnouncementFeedsWithoutReplacingAndANewOneMoves) {
    MsgPIPE pipe(&sender);
    pipe.set_head("H");
    ASSERT_TRUE(sender.set_notify_en("127.0.0.1", consumer.port()));
    // Announcements at 10000, 19000 and 28000 each come 9 s after the one before, within the
    // limit. Without renewal the consumer from 1000 would have expired after 11000.
    for (int i = 0; i < 3; ++i) {
        clock_ms += 9000;
        ASSERT_TRUE(sender.set_notify_en("127.0.0.1", consumer.port()));
    }
    EXPECT_TRUE(pipe.notify("fed"));
    EXPECT_EQ(next(), with_nul("H") + "fed");

    netpeer::Udp second;
    // The first consumer is still within its time here, so the newer announcement wins at once
    // without waiting for an expiry.
    ASSERT_TRUE(sender.set_notify_en("127.0.0.1", second.port()));
    EXPECT_TRUE(pipe.notify("moved"));
    std::string d;
    ASSERT_TRUE(second.recv(d, 2000));
    EXPECT_EQ(d, with_nul("H") + "moved");
    EXPECT_TRUE(nothing_arrives());  // only one consumer at a time
}

TEST_F(NetMsgPipe, OnlyLoopbackConsumersAreAccepted) {
    // The address check alone decides; nothing is ever sent to these (the
    // loopback network's own address and its broadcast address included).
    ASSERT_TRUE(sender.set_notify_en("127.0.0.1", consumer.port()));
    // Compared after each refusal, since a rejected announcement must leave the live consumer in
    // place.
    const std::string before = sender.current_consumer();
    // Besides foreign addresses, the list has a host name, the short form "127.1" and a trailing
    // space: only a full dotted address passes. Port 5000 is not zero, so the port cannot be the
    // cause of a refusal.
    for (const char* ip : {"192.0.2.1", "10.0.0.5", "0.0.0.0", "", "localhost", "255.255.255.255", "127.0.0.0",
                           "127.255.255.255", "127.1", "127.0.0.1 "}) {
        EXPECT_FALSE(sender.set_notify_en(ip, 5000)) << ip;
        EXPECT_EQ(sender.current_consumer(), before) << ip;
    }
    EXPECT_FALSE(sender.set_notify_en("127.0.0.1", 0));
    EXPECT_EQ(sender.current_consumer(), before);
    // Every other loopback address is one a program can listen on.
    for (const char* ip : {"127.0.0.2", "127.255.255.254", "127.0.1.0"}) {
        EXPECT_TRUE(sender.set_notify_en(ip, consumer.port())) << ip;
        // Each accepted address replaces the previous one and reads back as address:port.
        EXPECT_EQ(sender.current_consumer(), std::string(ip) + ":" + std::to_string(consumer.port()));
    }
}

TEST(NetMsgPipeGlobal, ProcessWideSenderStartsDisabled) {
    MsgPIPE pipe;  // uses GMsgPIPE::get_ins()
    EXPECT_EQ(GMsgPIPE::get_ins(), GMsgPIPE::get_ins());
    EXPECT_NE(GMsgPIPE::get_ins()->local_port(), 0);
    // The sender is shared by the whole process, so the disabled state is checked only when no
    // consumer is recorded at this moment.
    if (GMsgPIPE::get_ins()->current_consumer().empty()) {
        EXPECT_FALSE(pipe.get_notify_en());
        EXPECT_FALSE(pipe.notify_sws_trigger());
    }
}
