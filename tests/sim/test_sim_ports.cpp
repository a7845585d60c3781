// Simulated boxes as local ports: the listing seam shows them with the box's
// USB identity, and the project's own byte channel talks to them the way the
// discovery probe does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "KroSDK.h"
#include "port_listing.h"
#include "serial_ab.h"
#include "sim_ports.h"
#include "sim_presets.h"
#include "wq_time.h"

using kro_sim::BoxSim;
using kro_sim::SimPorts;

namespace {

bool listed(const std::vector<PortInfoAb>& ports, const std::string& name) {
    return std::any_of(ports.begin(), ports.end(), [&](const PortInfoAb& p) { return p.port == name; });
}

}  // namespace

TEST(SimPorts, ListsPluggedBoxesAndRestoresThePlatformListing) {
    BoxSim a(kro_sim::sim_box_config(0, 102)), b(kro_sim::sim_box_config(1, 101));
    // Both names are saved while the boxes are plugged in, because port_name() returns an empty
    // string after unplug() and the later lookups would then search for nothing.
    const std::string name_a = a.port_name(), name_b = b.port_name();
    PortInfoAb other;
    other.port = "/dev/ttyS99";
    other.hardware_id = "USB\\VID_1234&PID_5678";
    other.hub_name = kLocalHubName;
    {
        // The inner scope sets how long the replacement listing lasts: destroying ports brings the
        // platform's own listing back. The extra port given here still lists last, after the box
        // added later.
        SimPorts ports({&a}, {other});
        ports.add(&b, "usb\\vid_303a&pid_4001\\x");
        auto list = list_local_ports();
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[0].port, name_a);
        EXPECT_EQ(list[0].hardware_id, "USB\\VID_303A&PID_4001\\A1B2C3D4E500");
        EXPECT_EQ(list[0].hub_name, "PCUSB");
        EXPECT_EQ(list[0].slot_id, 0);
        EXPECT_EQ(list[1].hardware_id, "usb\\vid_303a&pid_4001\\x");
        EXPECT_EQ(list[2].port, "/dev/ttyS99");

        b.unplug();  // an unplugged box leaves the listing
        // The list must be fetched again, since the vector from before the unplug is a snapshot.
        list = list_local_ports();
        EXPECT_TRUE(listed(list, name_a));
        EXPECT_FALSE(listed(list, name_b));
    }
    // Box a is still plugged in here, so its absence shows that the listing was restored, not that
    // the box went away.
    const auto after = list_local_ports();
    EXPECT_FALSE(listed(after, name_a));
    EXPECT_FALSE(listed(after, "/dev/ttyS99"));
}

TEST(SimPorts, ProjectChannelRunsTheDiscoveryProbe) {
    BoxSim box(kro_sim::sim_box_config(3, 103));
    SerialAb ch(box.port_name());
    Timeout t = Timeout::simpleTimeout(30);
    ch.setTimeout(t);
    ch.write("AT+stop_acq\r\n");
    wq_sleep_ms(15);
    std::string answer = ch.read(1000);
    // One read may return only part of the answer, so pieces are appended until the closing text
    // appears, for at most 100 more reads.
    for (int i = 0; i < 100 && answer.find("stop_acq\r\n") == std::string::npos; ++i) answer += ch.read(1000);
    EXPECT_NE(answer.find("AT OK\r\nstop_acq\r\n"), std::string::npos) << answer;
    ch.write("AT+box_info?\r\n");
    wq_sleep_ms(25);
    std::string reply = ch.read(1024);
    for (int i = 0; i < 100 && reply.find("}\r\n") == std::string::npos; ++i) reply += ch.read(1024);
    EXPECT_NE(reply.find("box_info:{\"boxId\":\"04B2C3D4E503\",\"boxMac\":\"A1B2C3D4E503\""), std::string::npos)
        << reply;
    EXPECT_EQ(box.commands(), (std::vector<std::string>{"AT+stop_acq\r\n", "AT+box_info?\r\n"}));

    // Unplugging the box breaks the open channel: reads fail instead of
    // timing out quietly, so a handle notices and reconnects.
    box.unplug();
    // The hang-up need not show on the first read, so one throw anywhere in the 100 tries is
    // enough.
    EXPECT_ANY_THROW({
        for (int i = 0; i < 100; ++i) ch.read(1000);
    });
    ch.close();
    EXPECT_ANY_THROW(ch.open());
    box.replug();
    if (box.name_kept()) {
        ch.open();  // the same name works again
        ch.write("AT+box_info?\r\n");
        // The count is 2 because the log survives the unplug and already holds the probe sent
        // earlier; waiting for one would succeed at once.
        EXPECT_TRUE(box.wait_command("AT+box_info?\r\n", 5000, 2));
    }
}

TEST(SimPorts, EnumerationAndConnectFindTheListedBoxesOnly) {
    BoxSim a(kro_sim::sim_box_config(0, 102)), b(kro_sim::sim_box_config(1, 101));
    BoxSim stranger(kro_sim::sim_box_config(2, 102));  // behind a port without the box's USB ids
    PortInfoAb other = SimPorts::port_info(stranger, "USB\\VID_1234&PID_5678\\X");
    SimPorts ports({&a, &b}, {other});

    KroName local{};
    std::strncpy(local.str, "pc_usb_default", sizeof local.str - 1);
    const KroDevice* devs = kro_sdk_enum_in_hub(local);
    ASSERT_NE(devs, nullptr);
    std::set<KroMac> macs;
    // The array ends at an entry whose mac is 0.
    for (; devs->mac != 0; ++devs) {
        macs.insert(devs->mac);
        EXPECT_STREQ(devs->hub_name.str, "PCUSB");
        EXPECT_EQ(devs->slot, 0);
    }
    EXPECT_EQ(macs, (std::set<KroMac>{a.box_mac_value(), b.box_mac_value()}));
    // An empty log means the port was ruled out by its hardware id, without being probed.
    EXPECT_TRUE(stranger.commands().empty());
    EXPECT_STREQ(kro_mac_to_ID(b.box_mac_value()).str, "21B2C3D4E501");

    // Enumeration has already probed both boxes, so the logs are emptied to make the indexes and
    // counts below cover the connection alone.
    a.clear_commands();
    b.clear_commands();
    KroHandle* h = kro_sdk_connect(b.box_mac_value(), nullptr);
    ASSERT_NE(h, nullptr);
    // Commands are logged in arrival order, so once this one is seen the two before it can be
    // checked.
    EXPECT_TRUE(b.wait_command("AT+box_info?\r\n", 5000));
    const auto cmds = b.commands();
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].rfind("AT+sync_time=", 0), 0u);
    EXPECT_EQ(cmds[1], "AT+stop_acq\r\n");
    kro_sdk_disconnect(h);
    // The first stop came from connecting, so the second is the one sent by the disconnect.
    EXPECT_TRUE(b.wait_command("AT+stop_acq\r\n", 5000, 2));  // teardown stops the box
    EXPECT_EQ(b.commands().back(), "AT+stop_acq\r\n");
    EXPECT_TRUE(a.commands().empty());
}
