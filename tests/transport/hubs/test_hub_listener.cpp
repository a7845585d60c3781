// The hub listener on a free UDP port, driven pass by pass, against loopback
// hubs written in this file. (The process-wide listener on port 54366 is
// tested in test_hub_listener_process.cpp.)
#include <gtest/gtest.h>

#include <memory>

#include "hub_listener.h"
#include "net_loopback.h"

using netpeer::Listener;
using netpeer::LogCapture;
using netpeer::Sock;

namespace {

// The length is given because the terminator itself ends in a NUL, which a plain C string
// constructor would drop.
const std::string kEnd("\r\n\0", 3);

// A negative conn marks a device that is reported but not listed. The slot is the interface plus
// one, so interface 4 is listed as slot 5.
std::string device_json(const std::string& id, int conn, uint16_t port = 7000, int iface = 0) {
    return "{\"vid\":12346,\"pid\":16385,\"id\":\"" + id + "\",\"conn\":" + std::to_string(conn) +
           ",\"interface\":" + std::to_string(iface) + ",\"ip\":\"127.0.0.1\",\"port\":" +
           std::to_string(port) + "}";
}

std::string device_list(std::initializer_list<std::string> devices) {
    std::string s = "{\"devices\":[";
    bool first = true;
    for (const auto& d : devices) {
        if (!first) s += ",";
        s += d;
        first = false;
    }
    return s + "]}" + kEnd;
}

std::vector<std::string> names(const std::vector<PortInfoAb>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.port);
    return out;
}

// A hub on 127.0.0.host: announces itself from there and serves its
// device list.
struct FakeHub {
    // Both sockets use the same loopback host number, so several hubs can run side by side and the
    // listener sees each at its own address.
    explicit FakeHub(uint8_t host = 1, std::string id = "") : tcp(16, host), udp(host), hub_id(std::move(id)) {
        ip = "127.0.0." + std::to_string(host);
    }
    void announce(uint16_t to_port) {
        // The JSON stays open until the send below adds the brace, so that hub_id can be left out
        // when it is empty. The port announced is the TCP port on which the hub waits for the
        // listener.
        std::string json = "{\"ip\":\"" + ip + "\",\"port\":" + std::to_string(tcp.port());
        if (!hub_id.empty()) json += ",\"hub_id\":\"" + hub_id + "\"";
        udp.send_to(to_port, "MRWQKROUSBHUB" + json + "}" + kEnd);
    }
    Listener tcp;
    netpeer::Udp udp;
    std::string hub_id, ip;
    Sock conn;
};

// The test drives the listener itself through poll_once, so nothing happens between passes. The
// listener is declared last and therefore destroyed first, while the registry and the pipe it was
// given still exist.
struct NetHubListener : ::testing::Test {
    HubRegistry reg;
    std::unique_ptr<GMsgPIPE> pipe = std::make_unique<GMsgPIPE>();
    std::unique_ptr<HubListener> listener;

    void SetUp() override { start(64); }
    void start(size_t max_sockets) {
        HubListener::Options o;
        // Port 0 lets the system pick a free port, which udp_port() reports once the socket is
        // bound.
        o.udp_port = 0;
        o.max_sockets = max_sockets;
        // A test may call start again for another limit: the new listener is built before the old
        // one goes, and both use the same registry.
        listener = std::make_unique<HubListener>(reg, pipe.get(), o);
        ASSERT_TRUE(listener->bind_once());
        ASSERT_NE(listener->udp_port(), 0);
    }
    // Runs listener passes until cond holds (generous bound).
    bool pump(const std::function<bool()>& cond, int passes = 200) {
        // The condition is checked before each pass and once more after the last. A condition that
        // is always false therefore runs exactly the given number of passes, which tests use to
        // show that something does not happen.
        for (int i = 0; i < passes; ++i) {
            if (cond()) return true;
            listener->poll_once(25);
        }
        return cond();
    }
    bool has_hub(const std::string& name) {
        auto h = reg.net_hubs();
        return std::find(h.begin(), h.end(), name) != h.end();
    }
    // Announces and accepts the listener's connection.
    void connect(FakeHub& hub, const std::string& name) {
        hub.announce(listener->udp_port());
        // Passes must run before the accept below, because the listener only reads the
        // announcement and connects while it is polled.
        ASSERT_TRUE(pump([&] { return has_hub(name); }));
        hub.conn = hub.tcp.accept();
        ASSERT_TRUE(hub.conn.valid());
    }
};

}  // namespace

TEST_F(NetHubListener, HubIsConnectedAndItsDevicesListed) {
    FakeHub hub(1, "hubA");
    connect(hub, "hubA");
    ASSERT_TRUE(hub.conn.send_all(device_list({device_json("B2", 0), device_json("A1", 1, 7001, 4),
                                               device_json("C3", -1)})));
    ASSERT_TRUE(pump([&] { return reg.net_ports().size() == 2; }));
    auto ports = reg.net_ports();
    // Sent as B2, A1, C3 but listed by name, with C3 missing because its conn is -1.
    EXPECT_EQ(names(ports), (std::vector<std::string>{"netPort_A1", "netPort_B2"}));
    EXPECT_EQ(ports[0].hub_name, "hubA");
    EXPECT_EQ(ports[0].slot_id, 5);
    EXPECT_EQ(names(reg.net_ports("hubA")).size(), 2u);
    EXPECT_TRUE(reg.net_ports("other").empty());
    std::string ip;
    uint16_t port = 0;
    ASSERT_TRUE(reg.endpoint("netPort_A1", ip, port));
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, 7001);
    EXPECT_FALSE(reg.endpoint("netPort_C3", ip, port));  // reported, but hidden
}

TEST_F(NetHubListener, RepeatedAnnouncementKeepsTheOneConnection) {
    FakeHub hub(1, "hubA");
    connect(hub, "hubA");
    for (int i = 0; i < 3; ++i) hub.announce(listener->udp_port());
    pump([] { return false; }, 10);
    EXPECT_EQ(listener->hub_connections(), 1u);
    // No second connection is waiting on the hub's port, so the repeats were ignored and not
    // connected and dropped again.
    EXPECT_FALSE(hub.tcp.accept(200).valid());
    EXPECT_EQ(reg.net_hubs(), std::vector<std::string>{"hubA"});
}

TEST_F(NetHubListener, MessagesTogetherAndSplitAreAllHandled) {
    FakeHub hub(1, "hubA");
    connect(hub, "hubA");
    // Two lists in one segment: the second replaces the first.
    ASSERT_TRUE(hub.conn.send_all(device_list({device_json("A1", 0)}) + device_list({device_json("B2", 0)})));
    ASSERT_TRUE(pump([&] { return names(reg.net_ports()) == std::vector<std::string>{"netPort_B2"}; }));
    // A list split over two segments counts when its terminator arrives.
    const std::string list = device_list({device_json("C3", 0)});
    // The terminator has 3 bytes, so this part ends after the carriage return and the newline and
    // NUL are still to come.
    ASSERT_TRUE(hub.conn.send_all(list.substr(0, list.size() - 2)));
    pump([] { return false; }, 8);
    EXPECT_EQ(names(reg.net_ports()), std::vector<std::string>{"netPort_B2"});
    ASSERT_TRUE(hub.conn.send_all(list.substr(list.size() - 2)));
    ASSERT_TRUE(pump([&] { return names(reg.net_ports()) == std::vector<std::string>{"netPort_C3"}; }));
}

TEST_F(NetHubListener, LostHubHidesItsPortsUntilItReturns) {
    LogCapture cap;
    FakeHub hub(1, "hubA");
    connect(hub, "hubA");
    ASSERT_TRUE(hub.conn.send_all(device_list({device_json("A1", 0)})));
    ASSERT_TRUE(pump([&] { return reg.net_ports().size() == 1; }));

    hub.conn.reset();
    ASSERT_TRUE(pump([&] { return reg.net_hubs().empty(); }));
    EXPECT_TRUE(reg.net_ports().empty());
    EXPECT_EQ(listener->hub_connections(), 0u);
    EXPECT_EQ(cap.count({") operator(): remote adv tcp close, mark tcp status = -1, 127.0.0.1\n\n"}), 1u);
    NetPort np;
    ASSERT_TRUE(reg.find("netPort_A1", np));  // kept, hidden
    // The entry survives the loss of its hub with status -1, which keeps it out of net_ports().
    EXPECT_EQ(np.conn_status, -1);

    connect(hub, "hubA");
    // Reconnecting alone does not bring the ports back; they stay hidden until the hub sends a new
    // list.
    EXPECT_TRUE(reg.net_ports().empty());
    ASSERT_TRUE(hub.conn.send_all(device_list({device_json("A1", 0)})));
    ASSERT_TRUE(pump([&] { return reg.net_ports().size() == 1; }));
}

TEST_F(NetHubListener, UnfinishedOrOverlongListNeverStallsOtherHubs) {
    FakeHub a(1, "hubA"), b(2, "hubB");
    connect(a, "hubA");
    connect(b, "hubB");
    // hubA starts a list and goes quiet; hubB's list is still served.
    ASSERT_TRUE(a.conn.send_all("{\"devices\":[" + device_json("A1", 0)));
    ASSERT_TRUE(b.conn.send_all(device_list({device_json("B1", 0)})));
    ASSERT_TRUE(pump([&] { return names(reg.net_ports()) == std::vector<std::string>{"netPort_B1"}; }));

    // hubA now finishes a list far beyond 4096 bytes: dropped; its next
    // list is handled normally.
    LogCapture cap;
    // Continues the list begun above, so the whole of it is dropped, A1 included. The terminator
    // at its end marks where normal reading resumes.
    ASSERT_TRUE(a.conn.send_all(",{\"pad\":\"" + std::string(9000, 'p') + "\"}]}" + kEnd));
    ASSERT_TRUE(a.conn.send_all(device_list({device_json("A2", 0)})));
    ASSERT_TRUE(pump([&] { return reg.net_ports().size() == 2; }));
    EXPECT_EQ(names(reg.net_ports()), (std::vector<std::string>{"netPort_A2", "netPort_B1"}));
    EXPECT_EQ(cap.count({"listen_hub_task: device list over 4096 bytes dropped"}), 1u);
    // Dropping a list does not cost the hub its connection.
    EXPECT_EQ(listener->hub_connections(), 2u);
}

TEST_F(NetHubListener, HubsBeyondTheSocketLimitWaitForAFreePlace) {
    // The limit counts the UDP socket too, so 3 leaves room for two hubs.
    start(3);  // the UDP socket and two hubs
    LogCapture cap;
    FakeHub a(1, "hubA"), b(2, "hubB"), c(3, "hubC");
    connect(a, "hubA");
    connect(b, "hubB");
    for (int i = 0; i < 3; ++i) c.announce(listener->udp_port());
    pump([] { return false; }, 10);
    EXPECT_FALSE(has_hub("hubC"));
    EXPECT_FALSE(c.tcp.accept(100).valid());
    // Three announcements from the same refused hub give one log line, not three.
    EXPECT_EQ(cap.count({"too many hubs, 127.0.0.3 not connected"}), 1u);

    // Losing hubA frees a place, but hubC gets it only by announcing itself again, which connect
    // does.
    a.conn.reset();
    ASSERT_TRUE(pump([&] { return !has_hub("hubA"); }));
    connect(c, "hubC");
    ASSERT_TRUE(c.conn.send_all(device_list({device_json("C1", 0)})));
    ASSERT_TRUE(pump([&] { return reg.net_ports("hubC").size() == 1; }));
    auto hubs = reg.net_hubs();  // in connection-handle order
    std::sort(hubs.begin(), hubs.end());
    EXPECT_EQ(hubs, (std::vector<std::string>{"hubB", "hubC"}));
}

// Two addresses announce one name: the first to connect keeps it and the
// other goes by its address, each with its own ports under the name it goes
// by; the first keeps the name through a restart (its connection goes and
// comes back), although the other reconnects while it is away.
TEST_F(NetHubListener, AHubNameBelongsToTheFirstAddressThroughARestart) {
    FakeHub real(1, "hubA"), fake(2, "hubA");
    connect(real, "hubA");
    connect(fake, "127.0.0.2");
    ASSERT_TRUE(real.conn.send_all(device_list({device_json("A1", 0)})));
    ASSERT_TRUE(fake.conn.send_all(device_list({device_json("F1", 0)})));
    ASSERT_TRUE(pump([&] { return reg.net_ports().size() == 2; }));
    EXPECT_EQ(names(reg.net_ports("hubA")), std::vector<std::string>{"netPort_A1"});
    EXPECT_EQ(names(reg.net_ports("127.0.0.2")), std::vector<std::string>{"netPort_F1"});

    real.conn.reset();
    ASSERT_TRUE(pump([&] { return !has_hub("hubA"); }));
    fake.conn.reset();
    ASSERT_TRUE(pump([&] { return !has_hub("127.0.0.2"); }));
    connect(fake, "127.0.0.2");
    connect(real, "hubA");
    auto hubs = reg.net_hubs();
    std::sort(hubs.begin(), hubs.end());
    EXPECT_EQ(hubs, (std::vector<std::string>{"127.0.0.2", "hubA"}));
}

TEST_F(NetHubListener, ConsumerAnnouncementIsAnswered) {
    netpeer::Udp consumer;
    auto announce = [&](uint16_t port) {
        consumer.send_to(listener->udp_port(), "MRWQKROSDKSOCK{\"ip\":\"127.0.0.1\",\"port\":" +
                                                   std::to_string(port) + "}" + kEnd);
    };
    // Port 0 cannot receive a reply, so this must neither be answered nor turn notifications on.
    announce(0);  // ignored
    pump([] { return false; }, 4);
    std::string reply;
    EXPECT_FALSE(consumer.recv(reply, 100));
    EXPECT_FALSE(pipe->get_notify_en());

    announce(consumer.port());
    // Looks without waiting, so that the listener's passes keep running until the reply is there.
    ASSERT_TRUE(pump([&] { return netpeer::readable(consumer.fd(), 0); }));
    ASSERT_TRUE(consumer.recv(reply, 1000));
    // 14 characters of marker, a NUL and the 3-byte terminator make 18; the explicit length keeps
    // both NULs in the comparison.
    EXPECT_EQ(reply, std::string("MRWQKROSDKSOCK\0\r\n\0", 18));
    EXPECT_EQ(pipe->current_consumer(), "127.0.0.1:" + std::to_string(consumer.port()));
}
