// The worker's stream handling driven without a channel (HandleStreamFeed):
// a box stream cut into reads of any size gives the same head state and the
// same blocks, and damaged frames among good ones change nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_builder.h"
#include "handle_stream_feed.h"
#include "kro_handle.h"

namespace {

struct Seen {
    std::vector<int64_t> pkg_ids;
    std::vector<std::vector<int32_t>> eeg;
    int conn = 0;
    int disconn = 0;
    int rec_start = 0;
};
Seen g_seen;
int64_t g_clock = 0;

int64_t step_clock() { return g_clock += 10; }  // two readings per packet: 20 ms apart
void on_data(KroHandle*, KroNotifyData* d) {
    g_seen.pkg_ids.push_back(d->pkg_id);
    g_seen.eeg.emplace_back(d->eeg, d->eeg + d->eeg_count * d->eeg_ch_count);
}
void on_conn(KroHandle*) { ++g_seen.conn; }
void on_disconn(KroHandle*) { ++g_seen.disconn; }
void on_rec_start(KroHandle*) { ++g_seen.rec_start; }
void on_rec_stop(KroHandle*) {}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); }

// Four-channel packet whose samples encode its id.
std::vector<uint8_t> capture(int64_t id, Q5Check check = Q5Check::crc) {
    Q5CaptureSpec pkt = q5_capture_spec_for_head(102, id, 1000 + 20 * id);
    pkt.eeg.resize(static_cast<size_t>(pkt.eeg_channels * pkt.eeg_sample_len));
    for (size_t i = 0; i < pkt.eeg.size(); ++i) pkt.eeg[i] = static_cast<int16_t>(id * 100 + static_cast<int64_t>(i) - 50);
    Q5FrameOptions opt;
    opt.check = check;
    return q5_build_capture_frame(pkt, opt);
}

// A description of a connected head, packets 0..5 (3 with a wrong CRC, 4
// without a check value), a frame of an unknown command and line noise.
std::vector<uint8_t> box_stream() {
    std::vector<uint8_t> s = bytes_of(
        "AT OK\r\nbox_info:{\"boxMac\":\"A1B2C3D4E5F6\",\"headMac\":\"00660A0B0C01\",\"headType\":102,"
        "\"headConnState\":1}\r\n");
    for (int64_t id = 0; id < 6; ++id) {
        append(s, capture(id, id == 3 ? Q5Check::bad_crc : id == 4 ? Q5Check::no_check : Q5Check::crc));
        if (id == 1) append(s, q5_build_frame(851, std::vector<uint8_t>(40, 0x11)));
        if (id == 2) append(s, bytes_of("+Noti\r\nAT OK\r\nsync_time\r\n"));
    }
    return s;
}

}  // namespace

TEST(HandleStreamFeed, AnyCuttingOfTheStreamGivesTheSameHeadStateAndBlocks) {
    const std::vector<uint8_t> stream = box_stream();
    for (size_t piece : {stream.size(), size_t{1}, size_t{7}, size_t{100}, size_t{333}}) {
        SCOPED_TRACE("reads of " + std::to_string(piece) + " bytes");
        g_seen = Seen{};
        g_clock = 0;
        HandleStreamFeed feed(0xA1B2C3D4E5F6ull, 102, &step_clock);
        KroHandleCpp& h = feed.handle();
        h.register_conn_notify(&on_conn, &on_disconn);  // reports "disconnected" at once
        h.register_data_notify(&on_data);
        h.register_record_notify(&on_rec_start, &on_rec_stop);
        feed.set_acquisition(true);
        for (size_t pos = 0; pos < stream.size(); pos += piece)
            feed.feed(stream.data() + pos, std::min(piece, stream.size() - pos));

        EXPECT_TRUE(h.head_connected());
        EXPECT_EQ(g_seen.conn, 1);
        EXPECT_EQ(h.head_mac(), 0x010C0B0A6600ull);
        EXPECT_EQ(g_seen.rec_start, 1);
        // Packet 0 is the dropped first one, 3 fails its check.
        EXPECT_EQ(g_seen.pkg_ids, (std::vector<int64_t>{1, 2, 4, 5}));
        for (size_t b = 0; b < g_seen.eeg.size(); ++b) {
            ASSERT_EQ(g_seen.eeg[b].size(), 40u);
            for (size_t i = 0; i < 40; ++i)
                ASSERT_EQ(g_seen.eeg[b][i], g_seen.pkg_ids[b] * 100 + static_cast<int64_t>(i) - 50);
        }
    }
}
