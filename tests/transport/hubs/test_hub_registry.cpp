// The registry of the ports that hubs announce, on registries of the
// tests' own: refresh, claims, which hub keeps a device, forgetting and the
// bounds on what peers can make it hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub_registry.h"

namespace {

std::vector<std::string> names(const std::vector<PortInfoAb>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.port);
    return out;
}

NetPort port(const std::string& id, int status) {
    NetPort p;
    p.port_info.port = "netPort_" + id;
    p.conn_status = status;
    p.ip = "127.0.0.1";
    p.port = 7000;
    return p;
}

// Any non-null owner will do: the registry only compares it.
const SerialNet* owner_at(const void* p) { return reinterpret_cast<const SerialNet*>(p); }

}  // namespace

TEST(NetHubRegistry, RefreshReplacesHidesAndKeepsClaims) {
    HubRegistry reg;
    const sock_platform::SockFd hub1 = 101, hub2 = 102;
    reg.set_hub_name(hub1, "one");
    reg.set_hub_name(hub2, "two");
    reg.update_port_fd(hub1, {port("A", 0), port("B", 0)});
    reg.update_port_fd(hub2, {port("C", 0)});
    const SerialNet* owner = owner_at(&reg);
    ASSERT_EQ(reg.claim("netPort_A", owner), HubRegistry::Claim::ok);
    EXPECT_EQ(reg.claim("netPort_A", nullptr), HubRegistry::Claim::taken);

    // hub1's new list lacks B (hidden), refreshes A (claim kept), and names
    // C, which hub2 still serves: C stays with hub2 until hub2 lets it go.
    reg.update_port_fd(hub1, {port("A", 1), port("C", 0)});
    EXPECT_EQ(names(reg.net_ports()), (std::vector<std::string>{"netPort_A", "netPort_C"}));
    EXPECT_EQ(names(reg.net_ports("one")), (std::vector<std::string>{"netPort_A"}));
    EXPECT_EQ(names(reg.net_ports("two")), (std::vector<std::string>{"netPort_C"}));
    reg.update_port_fd(hub2, {});
    reg.update_port_fd(hub1, {port("A", 1), port("C", 0)});
    EXPECT_EQ(names(reg.net_ports("one")), (std::vector<std::string>{"netPort_A", "netPort_C"}));
    EXPECT_TRUE(reg.net_ports("two").empty());
    EXPECT_EQ(reg.claim("netPort_A", nullptr), HubRegistry::Claim::taken);
    EXPECT_EQ(reg.claim("netPort_B", nullptr), HubRegistry::Claim::absent);
    EXPECT_EQ(reg.claim("netPort_Z", nullptr), HubRegistry::Claim::absent);

    // Only the holder releases a claim.
    reg.release("netPort_A", nullptr);
    EXPECT_EQ(reg.claim("netPort_A", nullptr), HubRegistry::Claim::taken);
    reg.release("netPort_A", owner);
    EXPECT_EQ(reg.claim("netPort_A", owner), HubRegistry::Claim::ok);

    // An empty list hides everything of that hub; names go with the hub.
    reg.update_port_fd(hub1, {});
    EXPECT_TRUE(reg.net_ports().empty());
    reg.remove_hub(hub1);
    EXPECT_EQ(reg.net_hubs(), std::vector<std::string>{"two"});
}

// How long an unlisted port is remembered: a hidden one (its hub no longer
// lists it) for kHiddenPortForgetMs, one whose hub is gone for
// kGoneHubPortForgetMs, a listed or claimed one for ever.
TEST(HubRegistry, ForgettingDependsOnWhyThePortIsUnlisted) {
    constexpr int64_t kForever = -1;
    struct Case {
        const char* name;
        bool hidden;    // the hub's next list lacks the port
        bool hub_gone;  // the hub's connection is gone
        bool claimed;   // a channel holds the port
        int64_t keep_ms;
    } cases[] = {
        {"listed", false, false, false, kForever},
        {"listed and claimed", false, false, true, kForever},
        {"hidden", true, false, false, kHiddenPortForgetMs},
        {"hidden but claimed", true, false, true, kForever},
        {"hub gone", false, true, false, kGoneHubPortForgetMs},
        {"hub gone but claimed", false, true, true, kForever},
    };
    const sock_platform::SockFd hub = 11;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubRegistry reg;
        reg.set_hub_name(hub, "h", "10.0.0.1");
        reg.update_port_fd(hub, {port("A", 0)});
        if (c.claimed) {
            ASSERT_EQ(reg.claim("netPort_A", owner_at(&reg)), HubRegistry::Claim::ok);
        }
        if (c.hidden) reg.update_port_fd(hub, {});
        if (c.hub_gone) reg.remove_hub(hub);
        NetPort seen;
        ASSERT_TRUE(reg.find("netPort_A", seen));
        const int64_t last = seen.last_seen_ms;
        if (c.keep_ms == kForever) {
            reg.forget_stale(last + 10 * kHiddenPortForgetMs);
            EXPECT_TRUE(reg.find("netPort_A", seen));
        } else {
            reg.forget_stale(last + c.keep_ms);  // exactly the limit: still kept
            EXPECT_TRUE(reg.find("netPort_A", seen));
            reg.forget_stale(last + c.keep_ms + 1);
            EXPECT_FALSE(reg.find("netPort_A", seen));
        }
    }
}

// Who keeps a device id that a second hub connection lists too: the first
// hub while it serves the device or a channel holds it, unless the second
// connection comes from the first hub's address (the hub reconnected). A
// claim travels with the device.
TEST(HubRegistry, WhichHubKeepsADeviceListedTwice) {
    struct Case {
        const char* name;
        const char* second_ip;
        bool first_gone;  // the first hub's connection went before
        bool claimed;
        bool moves;       // the second connection gets the device
    } cases[] = {
        {"other hub, first serves", "10.0.0.2", false, false, false},
        {"other hub, first serves, claimed", "10.0.0.2", false, true, false},
        {"other hub, first gone", "10.0.0.2", true, false, true},
        {"other hub, first gone, claimed", "10.0.0.2", true, true, false},
        {"same address, first serves", "10.0.0.1", false, false, true},
        {"same address, reconnected, claimed", "10.0.0.1", true, true, true},
    };
    const sock_platform::SockFd first = 21, second = 22;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubRegistry reg;
        reg.set_hub_name(first, "first", "10.0.0.1");
        reg.update_port_fd(first, {port("A", 0)});
        if (c.claimed) {
            ASSERT_EQ(reg.claim("netPort_A", owner_at(&reg)), HubRegistry::Claim::ok);
        }
        if (c.first_gone) reg.remove_hub(first);
        reg.set_hub_name(second, "second", c.second_ip);
        reg.update_port_fd(second, {port("A", 0)});

        NetPort now;
        ASSERT_TRUE(reg.find("netPort_A", now));
        EXPECT_EQ(now.supper_fd == second, c.moves);
        EXPECT_EQ(names(reg.net_ports("second")).size(), c.moves ? 1u : 0u);
        // Never listed under both; a kept device stays listed under the
        // first hub while that hub is there.
        EXPECT_EQ(names(reg.net_ports("first")).size(), !c.moves && !c.first_gone ? 1u : 0u);
        EXPECT_EQ(now.occi_char != nullptr, c.claimed);
    }
}

// A hub lists at most kMaxPortsPerHub ports; beyond the cap its hidden
// ports go, the longest unseen first, never a claimed one; all hubs
// together keep at most kMaxNetPorts, listed ports never being dropped.
TEST(HubRegistry, WhatPeersCanMakeItHoldIsBounded) {
    auto many = [](const std::string& prefix, size_t n) {
        std::vector<NetPort> v;
        for (size_t i = 0; i < n; ++i) v.push_back(port(prefix + std::to_string(i), 0));
        return v;
    };
    HubRegistry reg;
    const sock_platform::SockFd hub = 31;
    reg.set_hub_name(hub, "big");
    reg.update_port_fd(hub, many("P", kMaxPortsPerHub + 10));
    EXPECT_EQ(reg.size(), kMaxPortsPerHub);
    EXPECT_EQ(reg.net_ports().size(), kMaxPortsPerHub);
    ASSERT_EQ(reg.claim("netPort_P0", owner_at(&reg)), HubRegistry::Claim::ok);

    // A new list of 10 other ports: 10 of the hidden ones make room.
    reg.update_port_fd(hub, many("Q", 10));
    EXPECT_EQ(reg.size(), kMaxPortsPerHub);
    EXPECT_EQ(reg.net_ports().size(), 10u);
    NetPort kept;
    EXPECT_TRUE(reg.find("netPort_P0", kept));

    // Every hub full: listed ports beyond kMaxNetPorts stay, but hidden
    // ones go until the registry is back at the bound.
    reg.clear();
    const size_t hubs = kMaxNetPorts / kMaxPortsPerHub;
    for (size_t h = 0; h < hubs; ++h) {
        const auto fd = static_cast<sock_platform::SockFd>(100 + h);
        reg.set_hub_name(fd, "hub" + std::to_string(h));
        reg.update_port_fd(fd, many("H" + std::to_string(h) + "_", kMaxPortsPerHub));
    }
    const auto extra = static_cast<sock_platform::SockFd>(100 + hubs);
    reg.set_hub_name(extra, "extra");
    reg.update_port_fd(extra, many("X", 10));
    EXPECT_EQ(reg.size(), kMaxNetPorts + 10);
    reg.update_port_fd(100, {});  // hub0's ports become hidden
    EXPECT_EQ(reg.size(), kMaxNetPorts);
    EXPECT_EQ(reg.net_ports("extra").size(), 10u);
    EXPECT_EQ(reg.net_ports().size(), kMaxNetPorts + 10 - kMaxPortsPerHub);
}

// Only listed ports give an endpoint or can be claimed; a hidden one is
// still found (it may come back); hubs come in the order of their
// connection handles.
TEST(HubRegistry, EndpointsOfListedPortsAndHubsInHandleOrder) {
    HubRegistry reg;
    reg.set_hub_name(30, "c");
    reg.set_hub_name(10, "a");
    reg.set_hub_name(20, "b");
    EXPECT_EQ(reg.net_hubs(), (std::vector<std::string>{"a", "b", "c"}));

    NetPort p = port("A", 0);
    p.ip = "127.0.0.9";
    p.port = 7123;
    reg.update_port_fd(10, {p, port("B", -1)});
    std::string ip;
    uint16_t tcp = 0;
    ASSERT_TRUE(reg.endpoint("netPort_A", ip, tcp));
    EXPECT_EQ(ip, "127.0.0.9");
    EXPECT_EQ(tcp, 7123);
    EXPECT_EQ(names(reg.net_ports("a")), std::vector<std::string>{"netPort_A"});
    // Reported with status -1: held, but neither listed nor open.
    NetPort found;
    ASSERT_TRUE(reg.find("netPort_B", found));
    EXPECT_EQ(found.port_info.hub_name, "a");
    EXPECT_FALSE(reg.endpoint("netPort_B", ip, tcp));
    EXPECT_EQ(reg.claim("netPort_B", owner_at(&reg)), HubRegistry::Claim::absent);
    EXPECT_FALSE(reg.endpoint("netPort_Z", ip, tcp));
    EXPECT_FALSE(reg.find("netPort_Z", found));
}
