// What a handle mirrors to a consumer of the notification pipe: its box and
// head header, data blocks (only while the application receives them) and
// stimulation requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "handle_fixture.h"
#include "msg_pipe.h"

using ht::Harness;
using ht::Recorder;

namespace {

// A consumer on a loopback UDP port.
class Consumer {
public:
    // Binding to port 0 lets the system choose a free port; getsockname then reads it back, so
    // port holds the number the pipe must be told.
    Consumer() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Consumer() { ::close(fd); }
    // Next datagram, or empty after timeout_ms.
    std::string receive(int timeout_ms) {
        // A time-out and a poll error both give an empty string. The buffer is larger than the
        // largest UDP payload, so recv cannot cut a datagram short.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return {};
        std::string buf(70000, '\0');
        const ssize_t n = ::recv(fd, &buf[0], buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    void drain() {
        while (!receive(50).empty()) {
        }
    }
    int fd = -1;
    uint16_t port = 0;
};

// The NUL-terminated parts of a datagram, from `pos` on.
std::string part(const std::string& d, size_t* pos) {
    // Returns the text up to the next NUL and moves pos past it, or to the end when no NUL is
    // left. For "ab", NUL, "cd" the calls from 0 give ab with pos 3, then cd with pos 5.
    const size_t end = d.find('\0', *pos);
    const std::string out = d.substr(*pos, end == std::string::npos ? std::string::npos : end - *pos);
    *pos = end == std::string::npos ? d.size() : end + 1;
    return out;
}

}  // namespace

TEST(HandlePipe, DataBlocksAndStimulationReachTheConsumer) {
    Harness t;
    Consumer consumer;
    ASSERT_TRUE(GMsgPIPE::get_ins()->set_notify_en("127.0.0.1", consumer.port));
    t.open();
    ASSERT_TRUE(t.wait_head_connected(true));
    Recorder& r = Recorder::get();

    // Without a data callback nothing is mirrored.
    t.handle->register_data_notify(nullptr);
    ASSERT_EQ(t.handle->start_acq(), e_kro_sdk_ok);
    ASSERT_TRUE(r.wait_count("rec_start", 1, 3000));
    // Eight packets sent prove that the silence below comes from the missing callback and not from
    // a box that sends nothing.
    ASSERT_TRUE(t.box.wait_packets_sent(8, 3000));
    EXPECT_EQ(consumer.receive(300), "");

    t.handle->register_data_notify(&ht::on_data);
    const std::string d = consumer.receive(3000);
    ASSERT_FALSE(d.empty());
    size_t pos = 0;
    const std::string head = part(d, &pos);
    EXPECT_NE(head.find("\"box\""), std::string::npos);
    EXPECT_LT(head.find("\"box\""), head.find("\"head\""));
    EXPECT_NE(head.find("00660A0B0C0D"), std::string::npos);
    EXPECT_NE(head.find(t.box.box_mac()), std::string::npos);
    EXPECT_EQ(part(d, &pos), "{\"type\":\"data\"}");
    cJSON* desc = cJSON_Parse(part(d, &pos).c_str());
    ASSERT_NE(desc, nullptr);
    // The field named pkg_id carries the notify id; it is matched with notify_id of the recorded
    // blocks below.
    const int64_t notify_id = static_cast<int64_t>(cJSON_GetObjectItem(desc, "pkg_id")->valuedouble);
    EXPECT_EQ(cJSON_GetObjectItem(desc, "eeg_ch_count")->valueint, 4);
    EXPECT_EQ(cJSON_GetObjectItem(desc, "eeg_count")->valueint, 10);
    cJSON_Delete(desc);
    // What remains is raw 4-byte values: 4 channels * 10 EEG samples plus 3 accelerometer values,
    // 43 * 4 = 172 bytes.
    ASSERT_EQ(d.size() - pos, (40u + 3u) * 4u);

    // The samples are those the data callback received for that block.
    ASSERT_TRUE(r.wait([&] {
        for (const auto& b : r.blocks)
            if (b.notify_id == notify_id) return true;
        return false;
    }, 3000));
    for (const auto& b : r.all_blocks()) {
        if (b.notify_id != notify_id) continue;
        int32_t first = 0;
        // memcpy because the bytes at pos need not be aligned for an int32_t.
        std::memcpy(&first, d.data() + pos, 4);
        EXPECT_EQ(first, b.eeg[0]);
    }
    t.handle->stop_acq();
    ASSERT_TRUE(r.wait_count("rec_stop", 1, 3000));
    // Data blocks still queued in the socket must be gone, or the next receive would return one of
    // them instead of the stimulation message.
    consumer.drain();

    t.handle->sws_sti_cb(true, 1);
    const std::string s = consumer.receive(3000);
    pos = 0;
    EXPECT_NE(part(s, &pos).find("\"head\""), std::string::npos);
    EXPECT_EQ(part(s, &pos), "{\"type\":\"trigger\"}");
    // The last part has no closing NUL; the comparison would fail if one followed.
    EXPECT_EQ(s.substr(pos), "sws_trigger");
}
