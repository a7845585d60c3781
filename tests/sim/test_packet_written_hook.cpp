// The simulator's written-packet hook, seen against what the PC side of the
// pty reads: every capture frame that reaches the PC is reported once, in
// order, with a monotonic time taken at its write; packets the box drops are
// not; switching the hook off stops the reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "box_sim.h"
#include "sim_host.h"

using kro_sim::BoxConfig;
using kro_sim::BoxSim;

namespace {

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Written {
    std::mutex mu;
    std::vector<std::pair<int64_t, int64_t>> ids;  // id, ns
    void add(int64_t id, int64_t ns) {
        std::lock_guard<std::mutex> lk(mu);
        ids.emplace_back(id, ns);
    }
    std::vector<std::pair<int64_t, int64_t>> get() {
        std::lock_guard<std::mutex> lk(mu);
        return ids;
    }
};

// Capture frame ids read by the PC until `count` have arrived (5 s at most).
std::vector<int64_t> read_ids(sim_test::HostPort& host, sim_test::Framer& framer, size_t count) {
    std::vector<int64_t> ids;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ids.size() < count && std::chrono::steady_clock::now() < end) {
        for (const auto& f : framer.feed(host.read_for(20)))
            if (sim_test::frame_cmd(f) == e_wq_msg_acq_pkg) ids.push_back(q5_rd_i64(sim_test::frame_payload(f) + 9));
    }
    return ids;
}

}  // namespace

TEST(BoxSimPacketHook, ReportsEveryWrittenCaptureFrameOnceInOrder) {
    BoxConfig cfg;
    cfg.head_type = 102;
    cfg.first_pkg_id = 500;
    BoxSim box(cfg);
    Written written;
    box.set_packet_written_hook([&](int64_t id, int64_t ns) { written.add(id, ns); });
    sim_test::HostPort host(box.port_name());
    ASSERT_TRUE(host.ok());
    sim_test::Framer framer;

    const int64_t before = steady_ns();
    host.write("AT+start_acq\r\n");
    std::vector<int64_t> got = read_ids(host, framer, 3);
    box.drop_next_packets(2);
    box.send_conn_notice(1);  // not a capture frame: never reported
    // Packets the box wrote before the drop was asked for still come first:
    // read on until two packets past the gap.
    const auto past_gap = [&got] {
        for (size_t k = 1; k < got.size(); ++k)
            if (got[k] - got[k - 1] != 1) return got.size() - k;
        return size_t{0};
    };
    for (int i = 0; i < 200 && past_gap() < 2; ++i) {
        const std::vector<int64_t> more = read_ids(host, framer, 1);
        if (more.empty()) break;
        got.insert(got.end(), more.begin(), more.end());
    }
    const int64_t after = steady_ns();
    ASSERT_GE(got.size(), 5u);

    box.set_packet_written_hook(nullptr);
    const size_t at_off = written.get().size();
    read_ids(host, framer, 3);
    const auto reports = written.get();
    EXPECT_EQ(reports.size(), at_off) << "no report once the hook is off";

    // What the PC read is what was reported, the dropped pair in neither.
    ASSERT_GE(reports.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(reports[i].first, got[i]);
        EXPECT_GE(reports[i].second, before);
        EXPECT_LE(reports[i].second, after);
        if (i > 0) {
            EXPECT_GE(reports[i].second, reports[i - 1].second);
        }
    }
    // One gap, of exactly the two dropped ids.
    std::vector<int64_t> steps;
    for (size_t k = 1; k < got.size(); ++k) steps.push_back(got[k] - got[k - 1]);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 3), 1) << "two packets dropped between";
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 1), static_cast<long>(steps.size()) - 1);
}
