// A box given a place in the packet period streams on that place whenever its
// start command comes, and its frames keep the time rules: a packet's device
// time is when its last sample was taken, one period after its first. The box
// is driven on a simulated clock, so every frame's moment is exact.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "box_logic.h"
#include "sim_host.h"

using kro_sim::BoxLogic;

namespace {

struct Emitted {
    int64_t at_ms;      // the tick that wrote it
    int64_t pkg_id;
    int64_t device_ms;  // the frame's own time field
};

// Starts a type-102 box (20 ms packets) at `start_ms` and runs the clock for
// `run_ms`, ticking every millisecond.
std::vector<Emitted> stream(int phase_ms, int64_t start_ms, int run_ms, int64_t* acq_start_device) {
    kro_sim::BoxConfig cfg;
    cfg.head_type = 102;
    cfg.stream_phase_ms = phase_ms;
    BoxLogic box(cfg);
    int64_t now = start_ms;
    sim_test::Framer framer;
    std::vector<Emitted> out;
    box.set_emitter([&](std::string&& bytes, bool) {
        for (const auto& f : framer.feed(bytes))
            if (sim_test::frame_cmd(f) == e_wq_msg_acq_pkg && sim_test::frame_crc_ok(f))
                out.push_back({now, q5_rd_i64(sim_test::frame_payload(f) + 9),
                               q5_rd_i64(sim_test::frame_payload(f))});
        return true;
    });
    const std::string start = "AT+start_acq\r\n";
    box.on_host_bytes(reinterpret_cast<const uint8_t*>(start.data()), start.size(), now);
    for (int i = 0; i < run_ms; ++i) box.tick(++now);
    *acq_start_device = box.last_acq_start_device_ms();
    EXPECT_EQ(box.device_now_ms(now) - now, box.device_now_ms(start_ms) - start_ms);  // one clock, no error
    return out;
}

}  // namespace

TEST(BoxStreamPhase, PacketsLandOnTheGivenPlaceOfThePeriodWheneverTheStartCame) {
    struct Case {
        int phase_ms;
        int64_t start_ms;
    };
    // -1 is the plain box: its first packet completes one period after the
    // command. Phases past the period wrap.
    const Case cases[] = {{-1, 100003}, {0, 100003}, {0, 100020}, {7, 100003}, {7, 100008},
                          {19, 100019}, {27, 100011}, {5, 99999}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "phase " << c.phase_ms << " start " << c.start_ms);
        int64_t acq_start_device = 0;
        const std::vector<Emitted> got = stream(c.phase_ms, c.start_ms, 200, &acq_start_device);
        ASSERT_GE(got.size(), 8u);
        const int64_t first_at = got.front().at_ms;
        if (c.phase_ms < 0) {
            EXPECT_EQ(first_at, c.start_ms + 20);
        } else {
            EXPECT_EQ(first_at % 20, c.phase_ms % 20);
            // The first full period after the command, not a shorter one.
            EXPECT_GE(first_at, c.start_ms + 20);
            EXPECT_LT(first_at, c.start_ms + 40);
        }
        const int64_t device_minus_steady = got.front().device_ms - first_at;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].pkg_id, static_cast<int64_t>(k));
            EXPECT_EQ(got[k].at_ms, first_at + 20 * static_cast<int64_t>(k));
            // Stamped when its last sample was taken, on the acquisition's own
            // time line.
            EXPECT_EQ(got[k].device_ms - got[k].at_ms, device_minus_steady);
            EXPECT_EQ(got[k].device_ms, acq_start_device + 20 * static_cast<int64_t>(k + 1));
        }
    }
}
