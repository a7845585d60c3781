// Stream faults of the simulated box, seen in the bytes it emits: duplicated,
// reordered, split and broken capture frames, and a hub that restarts on a
// new port. The box is driven on a simulated clock through its transport
// interface, so every packet's fate is exact.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "box_logic.h"
#include "hub_sim.h"
#include "sim_host.h"
#include "wq_time.h"

using kro_sim::BoxLogic;
using kro_sim::FrameFault;

namespace {

// A box that streams, with every emitted chunk kept as it was handed over.
struct DrivenBox {
    BoxLogic box;
    std::vector<std::string> chunks;
    int64_t now = get_cur_time_ms();

    DrivenBox() {
        box.set_emitter([this](std::string&& b, bool) {
            chunks.push_back(std::move(b));
            return true;
        });
        host("AT+start_acq\r\n");
        chunks.clear();  // the answer
    }
    void host(const std::string& text) {
        box.on_host_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), now);
    }
    // Runs the clock on by `ms`, ticking every millisecond.
    void run(int ms) {
        for (int i = 0; i < ms; ++i) box.tick(++now);
    }
    // Capture ids framed from everything emitted so far, in stream order.
    std::vector<int64_t> framed_ids() const {
        sim_test::Framer framer;
        std::vector<int64_t> ids;
        for (const std::string& c : chunks)
            for (const auto& f : framer.feed(c))
                if (sim_test::frame_cmd(f) == e_wq_msg_acq_pkg && sim_test::frame_crc_ok(f))
                    ids.push_back(q5_rd_i64(sim_test::frame_payload(f) + 9));
        return ids;
    }
};

}  // namespace

TEST(BoxStreamFaults, EachFaultShowsInTheFramedStreamAndTheSentBook) {
    struct Case {
        const char* name;
        void (*inject)(BoxLogic&);
        std::vector<int64_t> framed;  // ids a framer finds after packets 0..4 are due
        std::vector<int64_t> sent;    // ids booked as sent, in order
    };
    const std::vector<Case> cases = {
        {"duplicate", [](BoxLogic& b) { b.duplicate_next_packets(2); }, {0, 0, 1, 1, 2, 3, 4}, {0, 0, 1, 1, 2, 3, 4}},
        {"reorder", [](BoxLogic& b) { b.reorder_next_packets(1); }, {1, 0, 2, 3, 4}, {1, 0, 2, 3, 4}},
        {"reorder twice", [](BoxLogic& b) { b.reorder_next_packets(2); }, {1, 0, 3, 2, 4}, {1, 0, 3, 2, 4}},
        {"split", [](BoxLogic& b) { b.damage_next_packets(FrameFault::split, 2); }, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
        {"garbage inside", [](BoxLogic& b) { b.damage_next_packets(FrameFault::garbage_inside, 1); },
         {1, 2, 3, 4}, {0, 1, 2, 3, 4}},
        {"split and duplicated",
         [](BoxLogic& b) {
             b.damage_next_packets(FrameFault::split, 1);
             b.duplicate_next_packets(1);
         },
         {0, 0, 1, 2, 3, 4}, {0, 0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrivenBox d;
        c.inject(d.box);
        d.run(5 * 20 + 10);
        EXPECT_EQ(d.framed_ids(), c.framed);
        EXPECT_EQ(d.box.sent_pkg_ids(), c.sent);
    }
}

TEST(BoxStreamFaults, SplitFrameLeavesInTwoChunksWithNothingBetween) {
    DrivenBox d;
    d.box.damage_next_packets(FrameFault::split, 1);
    d.run(20);  // packet 0 is due at 20 ms: its first part only
    ASSERT_EQ(d.chunks.size(), 1u);
    d.host("AT+box_info?\r\n");  // the answer must not land inside the frame
    ASSERT_EQ(d.chunks.size(), 3u);
    EXPECT_EQ(d.chunks[2].rfind("AT OK\r\n", 0), 0u);
    EXPECT_EQ(d.framed_ids(), std::vector<int64_t>{0});
}

TEST(HubSimRestart, NewPortIsAnnouncedAndOldConnectionsClose) {
    kro_sim::HubSimConfig cfg = kro_sim::hub_sim_config("restarthub", {102});
    cfg.announce_port = 9;  // the discard port: the announcements themselves are not looked at
    kro_sim::HubSim hub(cfg);
    const uint16_t old_port = hub.tcp_port();
    const uint16_t new_port = hub.restart_on_new_port();
    EXPECT_NE(new_port, old_port);
    EXPECT_EQ(hub.tcp_port(), new_port);
    EXPECT_NE(hub.announcement().find("\"port\":" + std::to_string(new_port) + ","), std::string::npos)
        << hub.announcement();
    EXPECT_EQ(hub.hub_clients(), 0u);
}

TEST(BoxStreamFaults, SentLogKeepsTheNewestIds) {
    kro_sim::BoxConfig cfg;
    cfg.sent_log_limit = 3;
    BoxLogic box(cfg);
    box.set_emitter([](std::string&&, bool) { return true; });
    int64_t now = get_cur_time_ms();
    const std::string start = "AT+start_acq\r\n";
    box.on_host_bytes(reinterpret_cast<const uint8_t*>(start.data()), start.size(), now);
    box.duplicate_next_packets(1);
    for (int i = 0; i < 6 * 20 + 10; ++i) box.tick(++now);  // packets 0 (twice) .. 5
    EXPECT_EQ(box.sent_pkg_ids(), (std::vector<int64_t>{3, 4, 5}));
    EXPECT_EQ(box.packets_sent(), 7);
    EXPECT_EQ(box.sent_copies_recent(5, 10), 1);
    EXPECT_EQ(box.sent_copies_recent(0, 10), 0);  // no longer in the log
}
