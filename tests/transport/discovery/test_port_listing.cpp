/*
 * Checks that a replaced port source is used until an empty function restores the platform's own
 * listing, and that listed local ports carry the local hub name and slot 0 whatever their source
 * claims.
 */
#include <gtest/gtest.h>

#include "port_listing.h"

namespace {
std::vector<std::string> names_of(const std::vector<PortInfoAb>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.port);
    return out;
}
}  // namespace

TEST(PortListing, OverrideIsLocalAndEmptyFunctionRestoresThePlatform) {
    PortInfoAb p;
    p.port = "/dev/pts/99";
    p.description = "played box";
    p.hardware_id = "USB\\VID_303A&PID_4001";
    // Set to values a local port must not keep, so the checks below show that the listing
    // overwrites them.
    p.hub_name = "elsewhere";
    p.slot_id = 7;
    set_local_port_override([p] { return std::vector<PortInfoAb>{p}; });
    auto ports = list_local_ports();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].port, "/dev/pts/99");
    EXPECT_EQ(ports[0].description, "played box");
    EXPECT_EQ(ports[0].hardware_id, "USB\\VID_303A&PID_4001");
    // Local ports always carry the local hub name and slot 0.
    EXPECT_EQ(ports[0].hub_name, "PCUSB");
    EXPECT_EQ(ports[0].slot_id, 0);

    set_local_port_override(nullptr);
    EXPECT_EQ(names_of(list_local_ports()), names_of(list_platform_ports()));
}

TEST(PortListing, PlatformPortsAreOpenableNamesWithoutParallelPorts) {
    // Works on whatever ports the machine has, none included, so it checks rules that hold for
    // each port and not a particular list.
    for (const auto& p : list_platform_ports()) {
        SCOPED_TRACE(p.port);
        EXPECT_EQ(p.port.find("LPT"), std::string::npos);
        EXPECT_EQ(p.port.rfind("/dev/", 0), 0u);  // a name the serial channel takes
        EXPECT_EQ(p.hub_name, "PCUSB");
        EXPECT_EQ(p.slot_id, 0);
        if (p.hardware_id.rfind("USB\\", 0) == 0 && p.hardware_id != "USB") {
            EXPECT_NE(p.hardware_id.find("VID_"), std::string::npos);
            EXPECT_NE(p.hardware_id.find("&PID_"), std::string::npos);
        }
    }
}
