// The simulated box, seen from the PC side of its pseudo-terminal: the probe
// and command answers, and a capture stream that the project's own framer and
// CRC check accept, with the shapes, packet ids, device times and sample
// values the box promises.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "box_sim.h"
#include "c_regex.h"
#include "frame_builder.h"
#include "sim_host.h"
#include "wq_time.h"

using kro_sim::BoxConfig;
using kro_sim::BoxSim;
using kro_sim::FrameFault;
using sim_test::Framer;
using sim_test::HostPort;

namespace {

constexpr int k_wait_ms = 5000;  // generous: the machine is shared

struct Packet {
    int64_t time_ms, pkg_id;
    uint16_t rate, eeg_len, acc_len;
    std::vector<uint16_t> data;  // EEG then ACC, raw
    std::vector<uint8_t> frame;
};

Packet decode(const std::vector<uint8_t>& f) {
    const uint8_t* p = sim_test::frame_payload(f);
    Packet k{q5_rd_i64(p), q5_rd_i64(p + 9), q5_rd_u16(p + 21), q5_rd_u16(p + 23), q5_rd_u16(p + 28), {}, f};
    const size_t n = (sim_test::frame_length(f) - 16 - kQ5CapturePkgLen) / 2;
    for (size_t i = 0; i < n; ++i) k.data.push_back(q5_rd_u16(p + kQ5CapturePkgLen + 2 * i));
    return k;
}

// Reads the stream until `count` capture frames have been cut (whatever
// their check value). Other frames go to *others when given.
std::vector<Packet> collect(HostPort& host, Framer& framer, size_t count,
                            std::vector<std::vector<uint8_t>>* others = nullptr) {
    std::vector<Packet> out;
    const int64_t end = get_cur_time_ms() + k_wait_ms;
    while (out.size() < count && get_cur_time_ms() < end) {
        for (auto& f : framer.feed(host.read_for(50))) {
            if (sim_test::frame_cmd(f) == e_wq_msg_acq_pkg) {
                out.push_back(decode(f));
            } else if (others) {
                others->push_back(f);
            }
        }
    }
    return out;
}

std::string probe_reply(HostPort& host, const std::string& cmd, const std::string& until) {
    host.write(cmd);
    return host.read_until_text(until, k_wait_ms);
}

}  // namespace

TEST(BoxSimProbe, AnswersDiscoveryProbeWithItsDescription) {
    struct Case {
        int head_type;
        std::string head_mac;
        bool connected;
    };
    const Case cases[] = {{101, "00650A0B0C0D", true}, {44, "002C11223344", false},
                          {102, "00660A0B0C0D", true}, {103, "0067AABBCCDD", true},
                          {34, "0022AABBCCDD", true},  {77, "004DAABBCCDD", true},
                          {0, "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head_type);
        BoxConfig cfg;
        cfg.box_mac = "A1B2C3D4E5F6";
        cfg.box_id = "04B2C3D4E5F6";
        cfg.box_name = "box-lab";
        cfg.head_type = c.head_type;
        cfg.head_mac = c.head_mac;
        cfg.head_connected = c.connected;
        BoxSim box(cfg);
        HostPort host(box.port_name());
        ASSERT_TRUE(host.ok()) << box.port_name();

        EXPECT_EQ(probe_reply(host, "AT+stop_acq\r\n", "stop_acq\r\n"), "AT OK\r\nstop_acq\r\n");
        const std::string reply = probe_reply(host, "AT+box_info?\r\n", "}\r\n");
        // The patterns discovery reads the reply with.
        const auto m = *Regex::search("box_info:(\\{[^\\r]+?\\})\\r\\n", reply);
        const auto id = *Regex::search("\"boxId\":\\s*\"(\\w+)\"", reply);
        const auto mac = *Regex::search("\"boxMac\":\\s*\"(\\w+)\"", reply);
        ASSERT_EQ(m.size(), 2u);
        ASSERT_EQ(id.size(), 2u);
        ASSERT_EQ(mac.size(), 2u);
        EXPECT_EQ(reply.rfind("AT OK\r\nbox_info:{", 0), 0u);
        EXPECT_EQ(id[1], "04B2C3D4E5F6");
        EXPECT_EQ(mac[1], "A1B2C3D4E5F6");

        cJSON* j = cJSON_Parse(m[1].c_str());
        ASSERT_NE(j, nullptr);
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(j, "boxName")->valuestring, "box-lab");
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(j, "headMac")->valuestring, c.head_mac.c_str());
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j, "headType")->valueint, c.head_type);
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j, "headConnState")->valueint, c.connected ? 1 : 0);
        cJSON_Delete(j);

        EXPECT_EQ(box.commands(), (std::vector<std::string>{"AT+stop_acq\r\n", "AT+box_info?\r\n"}));
        EXPECT_EQ(box.box_mac_value(), 0xA1B2C3D4E5F6ull);
    }
}

TEST(BoxSimCommands, ActsOnEveryCommandAndRecordsItVerbatim) {
    BoxConfig cfg;
    cfg.head_type = 102;
    BoxSim box(cfg);
    HostPort host(box.port_name());
    ASSERT_TRUE(host.ok());

    EXPECT_EQ(probe_reply(host, "AT+sync_time=ff\r\n", "sync_time\r\n"), "AT OK\r\nsync_time\r\n");
    const int64_t dev = box.device_now_ms(get_cur_time_ms());
    EXPECT_GE(dev, 255);
    EXPECT_LT(dev, 255 + k_wait_ms);

    EXPECT_EQ(probe_reply(host, "AT+ble_name=box-lab1\r\n", "ble_name\r\n"), "AT OK\r\nble_name\r\n");
    EXPECT_EQ(box.box_name(), "box-lab1");

    // Binding answers and then reports the new head as connected.
    box.set_head_connected(false, false);
    host.write("AT+bind_head=65,00650A0B0C0D\r\n");
    const std::string bind = host.read_for(300);
    EXPECT_EQ(bind.rfind("AT OK\r\nbind_head\r\n+Notify:", 0), 0u);
    Framer framer;
    auto frames = framer.feed(bind);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(sim_test::frame_cmd(frames[0]), e_wq_box_msg_notify_conn);
    EXPECT_EQ(q5_rd_u32(sim_test::frame_payload(frames[0])), 1u);
    const auto cfg_now = box.config();
    EXPECT_EQ(cfg_now.head_type, 0x65);
    EXPECT_EQ(cfg_now.head_mac, "00650A0B0C0D");
    EXPECT_TRUE(cfg_now.head_connected);

    EXPECT_EQ(probe_reply(host, "AT+bind_head=65,0065\r\n", "bind_head\r\n"), "AT ERROR\r\nbind_head\r\n");
    EXPECT_EQ(probe_reply(host, "AT+frobnicate\r\n", "command\r\n"), "AT ERROR\r\nunknown command\r\n");
    host.write("hello\r\n");  // noise is recorded but never answered
    EXPECT_EQ(probe_reply(host, "AT+usb_reinit\r\n", "usb_reinit\r\n"), "AT OK\r\nusb_reinit\r\n");

    EXPECT_EQ(box.commands(),
              (std::vector<std::string>{"AT+sync_time=ff\r\n", "AT+ble_name=box-lab1\r\n",
                                        "AT+bind_head=65,00650A0B0C0D\r\n", "AT+bind_head=65,0065\r\n",
                                        "AT+frobnicate\r\n", "hello\r\n", "AT+usb_reinit\r\n"}));
    EXPECT_EQ(box.count_command("AT+bind_head=65,00650A0B0C0D\r\n"), 1u);
}

TEST(BoxSimStream, PacketsFollowTheHeadShapeAndTheKnownSignal) {
    struct Case {
        int head_type, channels, eeg_len, acc_len, ms_per_pkg;
    };
    const Case cases[] = {{101, 2, 50, 5, 100}, {44, 2, 50, 5, 100}, {102, 4, 10, 1, 20}, {103, 4, 50, 5, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head_type);
        BoxConfig cfg;
        cfg.head_type = c.head_type;
        cfg.first_pkg_id = 1000;
        BoxSim box(cfg);
        HostPort host(box.port_name());
        Framer framer;
        host.write("AT+start_acq\r\n");
        const auto pkts = collect(host, framer, 4);
        ASSERT_GE(pkts.size(), 4u);
        const int64_t t0 = box.last_acq_start_device_ms();
        for (size_t k = 0; k < pkts.size(); ++k) {
            const Packet& p = pkts[k];
            EXPECT_TRUE(sim_test::frame_crc_ok(p.frame));
            EXPECT_EQ(sim_test::frame_length(p.frame), 16u + 37u + 2u * (c.channels * c.eeg_len + 3 * c.acc_len));
            EXPECT_EQ(p.pkg_id, 1000 + static_cast<int64_t>(k));
            // Stamped when its last sample is complete.
            EXPECT_EQ(p.time_ms, t0 + static_cast<int64_t>(k + 1) * c.ms_per_pkg);
            EXPECT_EQ(p.rate, 500);
            EXPECT_EQ(p.eeg_len, c.eeg_len);
            EXPECT_EQ(p.acc_len, c.acc_len);
            for (int s = 0; s < c.eeg_len; ++s)
                for (int ch = 0; ch < c.channels; ++ch)
                    ASSERT_EQ(p.data[s * c.channels + ch], box.expected_eeg_raw(p.pkg_id, s, ch));
            const size_t acc0 = static_cast<size_t>(c.channels * c.eeg_len);
            for (int s = 0; s < c.acc_len; ++s)
                for (int ch = 0; ch < 3; ++ch)
                    ASSERT_EQ(p.data[acc0 + s * 3 + ch], box.expected_acc_raw(p.pkg_id, s, ch));
        }
        // Nothing follows the answer to the stop.
        const std::string rest = probe_reply(host, "AT+stop_acq\r\n", "AT OK\r\nstop_acq\r\n");
        framer.feed(rest);
        EXPECT_TRUE(framer.feed(host.read_for(3 * c.ms_per_pkg)).empty());
        EXPECT_FALSE(box.streaming());
    }
}

TEST(BoxSimStream, KeepsTheNominalRate) {
    BoxConfig cfg;
    cfg.head_type = 102;  // 50 packets per second
    BoxSim box(cfg);
    HostPort host(box.port_name());
    const int64_t t0 = get_cur_time_ms();
    host.write("AT+start_acq\r\n");
    ASSERT_TRUE(box.wait_packets_sent(50, 10 * k_wait_ms));
    // The box never sends a packet before its samples exist: 50 packets of
    // 20 ms take at least one second.
    EXPECT_GE(get_cur_time_ms() - t0, 1000);
    // Repeating the start (as a reconnecting PC does) does not restart the ids.
    host.write("AT+start_acq\r\n");
    Framer framer;
    box.wait_packets_sent(60, k_wait_ms);
    auto pkts = collect(host, framer, 60);
    ASSERT_GE(pkts.size(), 60u);
    for (size_t k = 0; k < pkts.size(); ++k) EXPECT_EQ(pkts[k].pkg_id, static_cast<int64_t>(k));
}

// A trigger raised at a sample index carries the device time of that sample
// and goes out once the box's clock has reached it: after the packet that was
// complete by then. A clock running fast or slow changes neither the device
// time steps between packets nor the sample times.
TEST(BoxSimStream, TriggersAtSampleIndexesOnTheDeviceClockAtAnyClockError) {
    for (double ppm : {0.0, 5000.0, -5000.0}) {
        SCOPED_TRACE(ppm);
        BoxConfig cfg;
        cfg.head_type = 102;  // 10 samples, 20 ms a packet
        cfg.clock_ppm = ppm;
        BoxSim box(cfg);
        HostPort host(box.port_name());
        Framer framer;
        host.write("AT+start_acq\r\n");
        ASSERT_TRUE(box.wait_packets_sent(1, k_wait_ms));
        const int64_t t0 = box.sample_device_ms(0);
        EXPECT_EQ(box.sample_device_ms(137) - t0, 274);
        box.trigger_at_sample(137, 3, 9);  // sample 7 of packet 13
        std::vector<std::vector<uint8_t>> others;
        std::vector<Packet> pkts = collect(host, framer, 16, &others);
        ASSERT_EQ(others.size(), 1u);
        ASSERT_EQ(sim_test::frame_cmd(others[0]), e_wq_box_msg_trig_msg);
        const uint8_t* t = sim_test::frame_payload(others[0]);
        EXPECT_EQ(q5_rd_i64(t + 16), t0 + 274);
        EXPECT_EQ(t[16 + 9], 9);
        for (size_t k = 0; k < pkts.size(); ++k)
            EXPECT_EQ(pkts[k].time_ms, t0 + static_cast<int64_t>(k + 1) * 20);
    }
    // The trigger follows packet 12, complete at sample 130, in the stream.
    BoxSim box;
    HostPort host(box.port_name());
    host.write("AT+start_acq\r\n");
    ASSERT_TRUE(box.wait_packets_sent(1, k_wait_ms));
    box.trigger_at_sample(137, 3, 9);
    ASSERT_TRUE(box.wait_packets_sent(16, k_wait_ms));
    const std::string bytes = host.read_for(200);
    Framer framer;
    int64_t last_pkg_before = -1;
    bool seen = false;
    for (auto& f : framer.feed(bytes)) {
        if (sim_test::frame_cmd(f) == e_wq_box_msg_trig_msg) seen = true;
        else if (!seen) last_pkg_before = decode(f).pkg_id;
    }
    EXPECT_TRUE(seen);
    EXPECT_GE(last_pkg_before, 12);
}

TEST(BoxSimStream, DroppedPacketsLeaveOneGap) {
    BoxSim box;
    HostPort host(box.port_name());
    Framer framer;
    host.write("AT+start_acq\r\n");
    auto pkts = collect(host, framer, 3);
    box.drop_next_packets(4);
    // Packets the box wrote before the drop was asked for still come first:
    // read on until two packets past the gap.
    const auto past_gap = [&pkts] {
        for (size_t k = 1; k < pkts.size(); ++k)
            if (pkts[k].pkg_id - pkts[k - 1].pkg_id != 1) return pkts.size() - k;
        return size_t{0};
    };
    for (int i = 0; i < 200 && past_gap() < 2; ++i) {
        const auto more = collect(host, framer, 1);
        if (more.empty()) break;
        pkts.insert(pkts.end(), more.begin(), more.end());
    }
    std::vector<int64_t> steps;
    for (size_t k = 1; k < pkts.size(); ++k) steps.push_back(pkts[k].pkg_id - pkts[k - 1].pkg_id);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 5), 1);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 1), static_cast<long>(steps.size()) - 1);
    // The log of sent ids holds every packet sent; the box goes on sending
    // between the two looks, so the count is taken on either side.
    const int64_t sent_before = box.packets_sent();
    const size_t logged = box.sent_pkg_ids().size();
    EXPECT_GE(static_cast<int64_t>(logged), sent_before);
    EXPECT_LE(static_cast<int64_t>(logged), box.packets_sent());
}

TEST(BoxSimStream, EdgeSignalReachesTheRangeLimits) {
    BoxConfig cfg;
    cfg.head_type = 101;
    cfg.signal.kind = kro_sim::SignalKind::edges;
    BoxSim box(cfg);
    HostPort host(box.port_name());
    Framer framer;
    host.write("AT+start_acq\r\n");
    const auto pkts = collect(host, framer, 1);
    ASSERT_GE(pkts.size(), 1u);
    const std::vector<uint16_t>& d = pkts[0].data;
    const std::set<uint16_t> eeg(d.begin(), d.begin() + 100), acc(d.begin() + 100, d.end());
    for (uint16_t v : {0x0000, 0x8000, 0xFFFF}) EXPECT_TRUE(eeg.count(v)) << v;
    EXPECT_TRUE(acc.count(0xFFFF));
    EXPECT_EQ(box.expected_eeg(0, 0, 0), -32768);
    EXPECT_EQ(box.expected_eeg(0, 0, 1), 0);
    EXPECT_EQ(box.expected_eeg(0, 0, 2), 32767);
    EXPECT_EQ(box.expected_acc(0, 0, 0), -1);
}

TEST(BoxSimFaults, DamagedPacketsAsTheFramerSeesThem) {
    enum Seen { dropped_by_crc, accepted_unchecked, short_valid, never_framed, torn };
    const std::map<FrameFault, Seen> cases = {
        {FrameFault::bad_crc, dropped_by_crc},        {FrameFault::no_check, accepted_unchecked},
        {FrameFault::short_payload, short_valid},     {FrameFault::length_too_small, never_framed},
        {FrameFault::length_too_large, never_framed}, {FrameFault::length_absurd, never_framed},
        {FrameFault::unknown_cmd, never_framed},      {FrameFault::truncated, torn}};
    for (const auto& [fault, seen] : cases) {
        SCOPED_TRACE(static_cast<int>(fault));
        BoxSim box;
        box.damage_next_packets(fault);  // the first packet of the acquisition, id 0
        HostPort host(box.port_name());
        Framer framer;
        host.write("AT+start_acq\r\n");
        std::map<int64_t, Packet> valid, invalid;
        const int64_t end = get_cur_time_ms() + k_wait_ms;
        while (valid.count(3) == 0 && get_cur_time_ms() < end) {
            for (const Packet& p : collect(host, framer, 1)) {
                const bool ok = sim_test::frame_crc_ok(p.frame) || sim_test::frame_check(p.frame) == kQ5NoCheckValue;
                (ok ? valid : invalid).emplace(p.pkg_id, p);
            }
        }
        ASSERT_TRUE(valid.count(3));
        switch (seen) {
            case dropped_by_crc:
                EXPECT_TRUE(invalid.count(0));
                EXPECT_TRUE(valid.count(1));
                break;
            case accepted_unchecked:
                ASSERT_TRUE(valid.count(0));
                EXPECT_EQ(sim_test::frame_check(valid[0].frame), kQ5NoCheckValue);
                EXPECT_FALSE(sim_test::frame_crc_ok(valid[0].frame));
                break;
            case short_valid:
                ASSERT_TRUE(valid.count(0));
                EXPECT_LT(sim_test::frame_length(valid[0].frame), sim_test::frame_length(valid[1].frame));
                break;
            case never_framed:
                EXPECT_FALSE(valid.count(0) || invalid.count(0));
                EXPECT_TRUE(valid.count(1));
                break;
            case torn:
                EXPECT_FALSE(valid.count(0));
                break;
        }
        EXPECT_TRUE(valid.count(2));
    }
}

TEST(BoxSimFrames, TriggersConnectionNoticesAndGarbage) {
    BoxConfig cfg;
    cfg.trigger_window = 5;
    BoxSim box(cfg);
    HostPort host(box.port_name());
    Framer framer;
    box.send_garbage(300);
    EXPECT_EQ(box.send_trigger(1, 7, 1000), 0u);
    EXPECT_EQ(box.send_trigger(2, 8, 1100), 1u);
    box.set_head_connected(false);
    box.send_raw("AT OK\r\nhello\r\n");
    box.send_conn_notice(1, FrameFault::bad_crc);
    std::string bytes = host.read_until_text("hello\r\n", k_wait_ms);
    bytes += host.read_for(100);
    auto frames = framer.feed(bytes);
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(sim_test::frame_crc_ok(frames[i]));
    EXPECT_FALSE(sim_test::frame_crc_ok(frames[3]));

    // The second trigger message repeats the first trigger: indexes 0..2.
    ASSERT_EQ(sim_test::frame_cmd(frames[1]), e_wq_box_msg_trig_msg);
    const uint8_t* t = sim_test::frame_payload(frames[1]);
    EXPECT_EQ(q5_rd_u32(t + 8), 0u);
    EXPECT_EQ(q5_rd_u32(t + 12), 2u);
    EXPECT_EQ(q5_rd_i64(t + 16), 1000);
    EXPECT_EQ(q5_rd_i64(t + 32), 1100);
    EXPECT_EQ(t[40], 2);
    EXPECT_EQ(t[41], 8);

    ASSERT_EQ(sim_test::frame_cmd(frames[2]), e_wq_box_msg_notify_conn);
    EXPECT_EQ(q5_rd_u32(sim_test::frame_payload(frames[2])), 0u);
    EXPECT_NE(box.box_info_json().find("\"headConnState\":0"), std::string::npos);

    // A box without its head refuses to stream.
    EXPECT_EQ(probe_reply(host, "AT+start_acq\r\n", "head\r\n"), "AT ERROR\r\nstart_acq:no head\r\n");
}

TEST(BoxSimLink, SilenceRestartAndUnplug) {
    BoxConfig cfg;
    // Long enough that the commands below reach a box still restarting even
    // when the test's thread is held up for a while.
    cfg.restart_silence_ms = 1500;
    BoxSim box(cfg);
    const std::string name = box.port_name();
    {
        HostPort host(name);
        ASSERT_TRUE(host.ok()) << name;
        box.go_silent();
        host.write("AT+box_info?\r\n");
        EXPECT_TRUE(box.wait_command("AT+box_info?\r\n", k_wait_ms));
        EXPECT_EQ(host.read_for(200), "");
        box.resume();
        EXPECT_NE(probe_reply(host, "AT+box_info?\r\n", "}\r\n").find("box_info:{"), std::string::npos);

        // A restarting box answers, then hears nothing until it is back.
        EXPECT_EQ(probe_reply(host, "AT+sys_restart\r\n", "restart\r\n"), "AT OK\r\nsys_restart\r\n");
        host.write("AT+stop_acq\r\nAT+box_info?\r\n");
        EXPECT_TRUE(box.wait_command("AT+box_info?\r\n", k_wait_ms, 3));
        const int64_t end = get_cur_time_ms() + k_wait_ms;
        while (box.silent() && get_cur_time_ms() < end) wq_sleep_ms(10);
        // The commands heard while restarting got no answer; a later one does.
        EXPECT_EQ(host.read_for(50), "");
        EXPECT_EQ(probe_reply(host, "AT+stop_acq\r\n", "stop_acq\r\n"), "AT OK\r\nstop_acq\r\n");

        // Unplugged: the open port hangs up and the name disappears.
        box.unplug();
        std::string out;
        EXPECT_FALSE(host.read_until(out, [](const std::string&) { return false; }, k_wait_ms));
        EXPECT_EQ(box.port_name(), "");
        EXPECT_FALSE(HostPort(name).ok());
    }
    box.replug();
    // Root may hang up terminals, so the box comes back under its old name.
    if (box.name_kept()) {
        EXPECT_EQ(box.port_name(), name);
    }
    HostPort again(box.port_name());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(probe_reply(again, "AT+stop_acq\r\n", "stop_acq\r\n"), "AT OK\r\nstop_acq\r\n");
}
