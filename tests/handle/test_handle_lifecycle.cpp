// Handle construction and teardown on a simulated box: the first pass of the
// worker, the port held while the handle lives, and what the handle takes
// from the box description.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "device_tables.h"
#include "handle_fixture.h"
#include "mac_addr.h"
#include "kro_process.h"
#include "mac_registry.h"

using ht::Harness;

namespace {

bool port_held(const std::string& port) {
    KroDevice held{};
    return DeviceTables::get().find_held(port, &held);
}

}  // namespace

TEST(HandleLifecycle, UnknownMacFailsWithoutLeavingAnything) {
    try {
        KroHandleCpp h(0x0102030405AAull, nullptr);
        FAIL() << "constructed a handle for a box nobody discovered";
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        const std::string tail = "give mac is empty";
        ASSERT_GE(what.size(), tail.size());
        EXPECT_EQ(what.substr(what.size() - tail.size()), tail);
    }
}

TEST(HandleLifecycle, UnpluggedBoxFailsAndHoldsNoPort) {
    Harness t;
    const std::string port = t.box.port_name();
    t.box.unplug();
    EXPECT_THROW(t.open(), std::runtime_error);
    EXPECT_FALSE(port_held(port));
    t.box.replug();
}

TEST(HandleLifecycle, FirstPassSynchronisesStopsAndAsksForTheDescription) {
    Harness t;
    t.box.clear_commands();  // forget the discovery probe
    const int64_t before = get_cur_time_ms_stamp();
    t.open();
    ASSERT_TRUE(t.box.wait_command("AT+box_info?\r\n", 3000));
    const int64_t after = get_cur_time_ms_stamp();
    // Connected once the box has answered on the opened port.
    EXPECT_TRUE(t.wait_box_connected());

    const std::vector<std::string> cmds = t.box.commands();
    ASSERT_GE(cmds.size(), 3u);
    const std::string prefix = "AT+sync_time=";
    ASSERT_EQ(cmds[0].compare(0, prefix.size(), prefix), 0) << cmds[0];
    const std::string hex = cmds[0].substr(prefix.size(), cmds[0].size() - prefix.size() - 2);
    EXPECT_EQ(cmds[0].substr(cmds[0].size() - 2), "\r\n");
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    const long long synced = std::strtoll(hex.c_str(), nullptr, 16);
    EXPECT_GE(synced, before);
    EXPECT_LE(synced, after);
    EXPECT_EQ(cmds[1], "AT+stop_acq\r\n");
    EXPECT_EQ(cmds[2], "AT+box_info?\r\n");

    // The description answer brings the head state.
    EXPECT_TRUE(t.wait_head_connected(true));
}

TEST(HandleLifecycle, DescriptionGivesNamesMacsAndType) {
    kro_sim::BoxConfig cfg;
    cfg.box_name = "box-lab";
    cfg.head_mac = "A1B2C3D4E5F6";
    cfg.head_type = 44;
    Harness t(cfg);
    t.open();
    EXPECT_EQ(t.handle->get_name(), "box-lab");
    EXPECT_EQ(t.handle->head_mac(), Mac_from_str("A1B2C3D4E5F6"));
    EXPECT_EQ(t.handle->head_type_code(), 44);
    EXPECT_STREQ(t.handle->head_display_name().str, "RG-Nano-E5F6");
    EXPECT_EQ(t.handle->box_mac(), t.box.box_mac_value());

    const DeviceDescription head = t.handle->head_description();
    EXPECT_EQ(head.mac, "A1B2C3D4E5F6");
    EXPECT_EQ(head.id, "WQHB200C3D4E5F6");
    EXPECT_EQ(head.name, "RG-Nano-E5F6");
    const DeviceDescription box = t.handle->box_description();
    EXPECT_EQ(box.mac, t.box.box_mac());
    EXPECT_EQ(box.name, "box-lab");

    // The head is now known to the MAC registry.
    EXPECT_STREQ(KroProcess::get().macs().text(Mac_from_str("A1B2C3D4E5F6")).str, "A1B2C3D4E5F6");
    EXPECT_STREQ(KroProcess::get().macs().id(Mac_from_str("A1B2C3D4E5F6")).str, "WQHB200C3D4E5F6");
}

TEST(HandleLifecycle, DescriptionWithoutHeadMac) {
    kro_sim::BoxConfig cfg;
    cfg.head_mac = "";
    Harness t(cfg);
    t.open();
    EXPECT_EQ(t.handle->head_mac(), 0u);
    EXPECT_STREQ(t.handle->head_display_name().str, "");
    const DeviceDescription head = t.handle->head_description();
    EXPECT_EQ(head.mac, "");
    EXPECT_EQ(head.id, "");
    EXPECT_EQ(head.name, "");
}

TEST(HandleLifecycle, PortIsHeldWhileTheHandleLives) {
    Harness t;
    const std::string port = t.box.port_name();
    t.open();
    ASSERT_TRUE(t.box.wait_command("AT+box_info?\r\n", 3000));
    EXPECT_TRUE(port_held(port));

    // Discovery reports the held port without sending it anything.
    t.box.clear_commands();
    const auto found = update_all_devices(kLocalPortsSelector, false);
    ASSERT_EQ(found.count(port), 1u);
    EXPECT_EQ(found.at(port).mac, t.box.box_mac_value());
    EXPECT_EQ(t.box.count_command("AT+box_info?\r\n"), 0u);

    t.close();
    EXPECT_FALSE(port_held(port));
    // Released: the next discovery probes the port again.
    t.box.clear_commands();
    update_all_devices(kLocalPortsSelector, false);
    EXPECT_GE(t.box.count_command("AT+box_info?\r\n"), 1u);
}

TEST(HandleLifecycle, DisconnectRightAfterConnect) {
    Harness t;
    for (int i = 0; i < 3; ++i) {
        t.box.clear_commands();
        t.open();
        t.close();
        // Whatever the worker managed (a first pass writes the time and a
        // stop), teardown told the box to stop, last.
        auto complete = [&] {
            size_t syncs = 0, stops = 0;
            for (const auto& c : t.box.commands()) {
                syncs += c.rfind("AT+sync_time=", 0) == 0 ? 1 : 0;
                stops += c == "AT+stop_acq\r\n" ? 1 : 0;
            }
            return stops == syncs + 1;
        };
        const int64_t end = get_cur_time_ms() + 2000;
        while (!complete() && get_cur_time_ms() < end) wq_sleep_ms(5);
        EXPECT_TRUE(complete());
        EXPECT_EQ(t.box.commands().back(), "AT+stop_acq\r\n");
    }
}

TEST(HandleLifecycle, DisconnectFromASilentBox) {
    Harness t;
    t.box.go_silent();
    t.box.clear_commands();
    t.open();
    // The port opens and takes the writes, but a box that never answers is
    // never declared connected.
    EXPECT_FALSE(t.wait_box_connected(1500));
    EXPECT_TRUE(t.box.wait_command("AT+box_info?\r\n", 2000));
    t.close();
    EXPECT_TRUE(t.box.wait_command("AT+stop_acq\r\n", 2000, 2));
}
