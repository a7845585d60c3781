// Port listing and port names on Windows: the device set-up interface's
// listing runs without error (Wine has no real ports to show) and every port
// it shows is a COM name the serial channel takes.
#include <gtest/gtest.h>

#include "port_listing.h"
#include "port_names.h"

TEST(WinPortListing, PlatformListingGivesComNamesWithoutParallelPorts) {
    for (const auto& p : list_platform_ports()) {
        SCOPED_TRACE(p.port);
        EXPECT_EQ(p.port.find("LPT"), std::string::npos);
        EXPECT_TRUE(is_local_port_name(p.port));
        EXPECT_EQ(p.hub_name, "PCUSB");
        EXPECT_EQ(p.slot_id, 0);
    }
}

TEST(WinPortListing, OverrideReplacesTheListingAndEmptyFunctionRestoresIt) {
    PortInfoAb p;
    p.port = "COM17";
    p.description = "played box";
    p.hardware_id = "USB\\VID_303A&PID_4001\\0001";
    set_local_port_override([p] { return std::vector<PortInfoAb>{p}; });
    auto ports = list_local_ports();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].port, "COM17");
    EXPECT_EQ(ports[0].hardware_id, "USB\\VID_303A&PID_4001\\0001");
    set_local_port_override(nullptr);
    EXPECT_EQ(list_local_ports().size(), list_platform_ports().size());
}

TEST(WinPortNames, ComNamesAreLocalAndDevicePathsAreNot) {
    struct Case {
        const char* name;
        bool local;
        bool net;
    };
    const Case cases[] = {
        {"COM3", true, false},         {"com3", true, false},      {"Com12", true, false},
        {"COM255", true, false},       {"xcom3", false, false},    {"", false, false},
        {"/dev/ttyACM0", false, false}, {"netPort_A1B2", false, true}, {"NETPORT_x", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_local_port_name(c.name), c.local);
        EXPECT_EQ(is_net_port_name(c.name), c.net);
    }
}
