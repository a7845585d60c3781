// The simulated hub against the library's own message parsers, on loopback
// peers written here: what it announces (to a private UDP port, so that no
// listener of this machine is involved), the device lists it serves, and the
// boxes' TCP endpoints.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hub_messages.h"
#include "hub_sim.h"
#include "net_loopback.h"
#include "sim_host.h"
#include "sim_presets.h"

using kro_sim::HubSim;
using kro_sim::HubSimConfig;
using netpeer::Sock;

namespace {

// The framer hands messages over without their terminator, so the tests append this before they
// compare with the hub's own device_list(), which includes it.
const std::string kEnd("\r\n\0", 3);

Sock connect_to(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = netpeer::loopback(port);
    // Success only means that the kernel completed the connection; the simulator may not have
    // accepted it yet. Tests that depend on that wait for wait_connected or wait_hub_clients next.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        // The caller sees the failure through valid(). The descriptor is closed by hand on this
        // path, since no Sock has been given it.
        return Sock();
    }
    return Sock(fd);
}

// A hub that announces to `udp` every 100 ms.
HubSimConfig private_hub(const std::string& name, const std::vector<int>& heads, const netpeer::Udp& udp) {
    HubSimConfig cfg = kro_sim::hub_sim_config(name, heads);
    cfg.announce_port = udp.port();
    cfg.announce_interval_ms = 100;
    return cfg;
}

// Reads device-list messages off a hub connection with the library's framer.
class ListReader {
public:
    // Holds a reference, so the socket must outlive the reader.
    explicit ListReader(Sock& s) : sock(s) {}
    // The next complete message (terminator removed); empty on time-out or close.
    std::string next(int timeout_ms = 3000) {
        // The deadline is set once, so a peer that sends piece by piece cannot stretch the wait
        // beyond timeout_ms.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (msgs.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0 || !netpeer::readable(sock.fd(), static_cast<int>(left))) return "";
            char buf[4096];
            const ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
            if (n <= 0) return "";
            // One recv may bring part of a message or several at once. The framer keeps the
            // unfinished part between calls and msgs keeps the surplus, which later calls return
            // without touching the socket.
            framer.push(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n),
                        [&](const std::string& m) { msgs.push_back(m); });
        }
        std::string m = msgs.front();
        msgs.erase(msgs.begin());
        return m;
    }

private:
    Sock& sock;
    DeviceListFramer framer;
    std::vector<std::string> msgs;
};

std::vector<NetPort> parse(const std::string& list) { return parse_device_list(list.data(), list.size()); }

// True when the peer closes the connection within timeout_ms.
bool closed_by_peer(Sock& s, int timeout_ms = 3000) {
    // Data that is still queued is read and thrown away until the end of the stream shows, so this
    // also works on a connection with unread lists or frames, but nothing can be read from it
    // afterwards.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (!netpeer::readable(s.fd(), 50)) continue;
        char c[4096];
        const ssize_t n = ::recv(s.fd(), c, sizeof c, 0);
        // Zero is an orderly close, a negative value an error such as a reset; both count as
        // closed.
        if (n <= 0) return true;
    }
    return false;
}

// Exchanges one command with a box endpoint and returns what came back up
// to the end of its result line.
std::string ask(Sock& s, const std::string& cmd, const std::string& until) {
    if (!s.send_all(cmd)) return "";
    // The marker is looked for in everything received so far, so it is found even when it arrives
    // split over two reads. On a time-out the partial text is returned, which is why callers
    // search the result instead of trusting that it is complete.
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
        got += s.recv_some(1, 100);
    }
    return got;
}

}  // namespace

TEST(SimHubAnnouncement, LoopbackDatagramsInTheHubFormat) {
    struct Case {
        std::string hub_id;
        std::string name_seen;  // what the library calls the hub
        bool has_hub_id;
    };
    // One character more than the 20 that the library accepts as a hub name.
    const std::string long_id(21, 'h');
    const std::vector<Case> cases = {
        {"simhub-a", "simhub-a", true},
        {"", "127.0.0.1", false},      // no "hub_id": named by its IP
        {long_id, "127.0.0.1", true},  // announced as is; too long for a name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hub_id);
        // The receiver comes before the hub: its port goes into the hub's configuration, and being
        // destroyed last it is there for as long as the hub announces.
        netpeer::Udp rx{netpeer::Udp::AnyAddress{}};
        HubSim hub(private_hub(c.hub_id, {101}, rx));
        std::string d;
        ASSERT_TRUE(rx.recv(d, 3000));
        EXPECT_EQ(d, hub.announcement());
        // Prefix and terminator take 13 + 3 = 16 bytes. A shorter datagram must stop the test
        // here, since d.size() - 16 below is unsigned and would wrap round.
        ASSERT_GT(d.size(), 16u);
        EXPECT_EQ(d.substr(0, 13), "MRWQKROUSBHUB");
        EXPECT_EQ(d.substr(d.size() - 3), kEnd);

        const std::string json = d.substr(13, d.size() - 16);
        // The deleter frees the tree even when one of the ASSERT lines below leaves the test
        // early.
        std::unique_ptr<cJSON, void (*)(cJSON*)> o(cJSON_Parse(json.c_str()), cJSON_Delete);
        ASSERT_TRUE(o) << json;
        const cJSON* ip = cJSON_GetObjectItemCaseSensitive(o.get(), "ip");
        const cJSON* port = cJSON_GetObjectItemCaseSensitive(o.get(), "port");
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(o.get(), "hub_id");
        ASSERT_TRUE(cJSON_IsString(ip));
        EXPECT_STREQ(ip->valuestring, "127.0.0.1");
        ASSERT_TRUE(cJSON_IsNumber(port));
        EXPECT_EQ(port->valueint, hub.tcp_port());
        // A missing member gives a null pointer, for which cJSON_IsString is false; so this line
        // also checks that an empty hub_id is left out and not sent as an empty string.
        EXPECT_EQ(cJSON_IsString(id), c.has_hub_id);
        if (c.has_hub_id) {
            EXPECT_EQ(id->valuestring, c.hub_id);
        }

        HubAnnouncement adv;
        // The same bytes now go through the library's parser, which ties the simulator's format to
        // what the library accepts.
        ASSERT_TRUE(parse_hub_announcement(reinterpret_cast<const uint8_t*>(d.data()), d.size(), adv));
        EXPECT_EQ(adv.ip, "127.0.0.1");
        EXPECT_EQ(adv.port, hub.tcp_port());
        EXPECT_EQ(adv.name, c.name_seen);

        // The hub keeps announcing.
        ASSERT_TRUE(rx.recv(d, 3000));
        EXPECT_EQ(d, hub.announcement());
    }
}

TEST(SimHubAnnouncement, HubOnItsOwnLoopbackAddressAnnouncesAndServesFromIt) {
    netpeer::Udp rx{netpeer::Udp::AnyAddress{}};
    HubSimConfig cfg = private_hub("simhub-b", {102}, rx);
    cfg.ip = "127.0.0.2";
    HubSim hub(cfg);
    std::string d;
    ASSERT_TRUE(rx.recv(d, 3000));
    HubAnnouncement adv;
    ASSERT_TRUE(parse_hub_announcement(reinterpret_cast<const uint8_t*>(d.data()), d.size(), adv));
    EXPECT_EQ(adv.ip, "127.0.0.2");
    // The address has to be right in two places: the announcement leads to the hub, the device
    // entry to the box.
    EXPECT_EQ(hub.device(0).entry().ip, "127.0.0.2");

    // The hub and its box listen on their own address only.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = netpeer::loopback(hub.device(0).tcp_port());
    a.sin_addr.s_addr = htonl(0x7F000002);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    EXPECT_FALSE(connect_to(hub.tcp_port()).valid()) << "nothing of this hub on 127.0.0.1";
}

TEST(SimHubAnnouncement, StopsAndResumesOnRequest) {
    netpeer::Udp rx{netpeer::Udp::AnyAddress{}};
    HubSim hub(private_hub("simhub-s", {102}, rx));
    std::string d;
    ASSERT_TRUE(rx.recv(d, 3000));
    hub.set_announcing(false);
    // The order matters: stop first, then empty the queue. A datagram sent just before the stop
    // would otherwise be taken for a new one by the recv below.
    rx.drain();
    const int64_t sent = hub.announcements_sent();
    EXPECT_FALSE(rx.recv(d, 1000)) << "ten intervals without an announcement";
    // The counter covers what the socket cannot show: that nothing was sent at all, as opposed to
    // sent and not received.
    EXPECT_EQ(hub.announcements_sent(), sent);
    hub.set_announcing(true);
    ASSERT_TRUE(rx.recv(d, 3000));
    EXPECT_EQ(d, hub.announcement());
}

TEST(SimHubDeviceList, ParsesWithTheLibraryParserAndFollowsPlugging) {
    netpeer::Udp rx{netpeer::Udp::AnyAddress{}};
    HubSimConfig cfg = private_hub("simhub-d", {101, 102}, rx);
    kro_sim::HubDeviceSpec custom;
    custom.box = kro_sim::sim_box_config(2, 44);
    custom.device_id = "dev-custom";
    custom.interface_no = 7;
    custom.conn = 2;
    // Appended after the two heads, so the custom box is device 2 in all calls below.
    cfg.devices.push_back(custom);
    HubSim hub(cfg);

    Sock s = connect_to(hub.tcp_port());
    ASSERT_TRUE(s.valid());
    ListReader reader(s);
    const std::string first = reader.next();
    // The hub sends its list as soon as a connection is made; nothing was asked for.
    EXPECT_EQ(first + kEnd, hub.device_list());
    std::vector<NetPort> ports = parse(first);
    ASSERT_EQ(ports.size(), 3u);
    // Slots are interface numbers plus one: the custom box with interface 7 is seen in slot 8.
    const int expected_slot[] = {1, 2, 8};
    const int expected_conn[] = {0, 0, 2};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& dev = hub.device(i);
        const NetPort& p = ports[i];
        EXPECT_EQ(p.port_info.port, dev.port_name());
        EXPECT_EQ(p.port_info.hardware_id, "VID_303a&PID_4001_" + dev.device_id());
        EXPECT_EQ(p.port_info.description, "netPort127.0.0.1");
        EXPECT_EQ(p.port_info.slot_id, expected_slot[i]);
        EXPECT_EQ(p.conn_status, expected_conn[i]);
        EXPECT_EQ(p.ip, "127.0.0.1");
        EXPECT_EQ(p.port, dev.tcp_port());
    }
    EXPECT_EQ(hub.device(0).port_name(), "netPort_simhub-d_A1B2C3D4E500");
    // A device_id set in the configuration is used as it is, while the preset ones start with the
    // hub's name, as the line above shows.
    EXPECT_EQ(hub.device(2).port_name(), "netPort_dev-custom");

    // Unplugging and plugging a box sends a new whole list each time.
    hub.unplug_device(1);
    ports = parse(reader.next());
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].port_info.port, hub.device(0).port_name());
    // Positions in the list close up, but device indices do not move: after device 1 is gone,
    // device 2 is the second entry.
    EXPECT_EQ(ports[1].port_info.port, "netPort_dev-custom");
    hub.plug_device(1);
    ports = parse(reader.next());
    ASSERT_EQ(ports.size(), 3u);
    // The box returns to its old place between the other two, not to the end of the list.
    EXPECT_EQ(ports[1].port_info.port, hub.device(1).port_name());
}

TEST(SimHubDeviceList, DroppedHubConnectionsReconnectAndRawBytesPassThrough) {
    netpeer::Udp rx{netpeer::Udp::AnyAddress{}};
    HubSim hub(private_hub("simhub-r", {101}, rx));
    Sock a = connect_to(hub.tcp_port()), b = connect_to(hub.tcp_port());
    // Both connections must have been taken in before the hub goes on, or the later drop might
    // miss one of them.
    ASSERT_TRUE(hub.wait_hub_clients(2, 3000));
    ListReader ra(a);
    EXPECT_EQ(ra.next() + kEnd, hub.device_list());

    // A list split over two writes arrives as one message.
    hub.send_hub_raw("{\"devices\":[]");
    hub.send_hub_raw("}" + kEnd);
    // The first write ends before the closing brace and the terminator, so the reader has to hold
    // it back until the second write completes the message.
    EXPECT_EQ(ra.next(), "{\"devices\":[]}");

    hub.drop_hub_connections();
    EXPECT_TRUE(closed_by_peer(a));
    // Nothing was read from this connection, so its device list may still be queued ahead of the
    // close; closed_by_peer reads past it.
    EXPECT_TRUE(closed_by_peer(b));
    EXPECT_TRUE(hub.wait_hub_clients(0, 3000));

    Sock c = connect_to(hub.tcp_port());
    ListReader rc(c);
    EXPECT_EQ(rc.next() + kEnd, hub.device_list());
    // Counts connections over the hub's whole life: a and b, which were dropped, and now c.
    EXPECT_EQ(hub.hub_connections_accepted(), 3);
    // A PC closing its hub connection is noticed.
    c.reset();
    EXPECT_TRUE(hub.wait_hub_clients(0, 3000));
}

TEST(SimHubDevice, EndpointAnswersTheProbeAndStreamsTheSignal) {
    netpeer::Udp rx{netpeer::Udp::AnyAddress{}};
    HubSim hub(private_hub("simhub-p", {101, 102}, rx));
    auto& box = hub.device(1);
    Sock s = connect_to(box.tcp_port());
    ASSERT_TRUE(s.valid());
    ASSERT_TRUE(box.wait_connected(true, 3000));

    EXPECT_NE(ask(s, "AT+stop_acq\r\n", "stop_acq\r\n").find("AT OK\r\nstop_acq\r\n"), std::string::npos);
    // Waits for a closing brace followed by a line end, which is where the JSON of the reply
    // stops.
    const std::string info = ask(s, "AT+box_info?\r\n", "}\r\n");
    EXPECT_NE(info.find("AT OK\r\nbox_info:" + box.box_info_json() + "\r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\"boxMac\":\"A1B2C3D4E501\""), std::string::npos);
    // Commands are recorded with their line end and in the order they came; exactly these two also
    // means that connecting alone sends the box nothing.
    EXPECT_EQ(box.commands(), (std::vector<std::string>{"AT+stop_acq\r\n", "AT+box_info?\r\n"}));
    // Each box has an endpoint of its own, so what was sent to the second must not show up at the
    // first.
    EXPECT_EQ(hub.device(0).commands().size(), 0u);

    // Frames cut by the library's framer carry the box's known samples.
    ASSERT_TRUE(s.send_all("AT+start_acq\r\n"));
    // Lives outside the loop, because a frame may begin in one read and end in a later one.
    sim_test::Framer framer;
    std::vector<std::vector<uint8_t>> frames;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (frames.size() < 5 && std::chrono::steady_clock::now() < end) {
        for (auto& f : framer.feed(s.recv_some(4096, 100))) frames.push_back(std::move(f));
    }
    ASSERT_GE(frames.size(), 5u);
    const kro_sim::HeadShape shape = box.shape();
    for (const auto& f : frames) {
        // The checksum comes first: a damaged frame should fail here and not as a puzzling wrong
        // sample further down.
        ASSERT_TRUE(sim_test::frame_crc_ok(f));
        ASSERT_EQ(sim_test::frame_cmd(f), e_wq_msg_acq_pkg);
        const uint8_t* payload = sim_test::frame_payload(f);
        // The expected samples are computed from the package id found in the frame, so the check
        // does not depend on which package happens to arrive first.
        const int64_t pkg_id = q5_rd_i64(payload + 9);
        const uint8_t* data = payload + kQ5CapturePkgLen;
        // Samples are 16-bit values, all channels of one sample time side by side. With 8
        // channels, for example, sample 2 of channel 3 would be at byte 2 * (2 * 8 + 3) = 38.
        for (int i = 0; i < shape.eeg_per_pkg; ++i)
            for (int c = 0; c < shape.eeg_channels; ++c)
                ASSERT_EQ(q5_rd_u16(data + 2 * (i * shape.eeg_channels + c)), box.expected_eeg_raw(pkg_id, i, c));
        // The acceleration block follows the EEG block directly, so the pointer moves on by its
        // full size: two bytes for each sample and channel.
        data += 2 * shape.eeg_per_pkg * shape.eeg_channels;
        for (int i = 0; i < shape.acc_per_pkg; ++i)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(q5_rd_u16(data + 2 * (i * 3 + c)), box.expected_acc_raw(pkg_id, i, c));
    }
}

TEST(SimHubDevice, DroppedConnectionLeavesTheBoxStreamingAndTheEndpointOpen) {
    netpeer::Udp rx{netpeer::Udp::AnyAddress{}};
    HubSim hub(private_hub("simhub-c", {102}, rx));
    auto& box = hub.device(0);
    Sock s = connect_to(box.tcp_port());
    ASSERT_TRUE(s.send_all("AT+start_acq\r\n"));
    ASSERT_TRUE(box.wait_command("AT+start_acq\r\n", 3000));
    // Makes sure that the drop hits a stream already running, not a box that has yet to start.
    ASSERT_TRUE(box.wait_packets_sent(3, 3000));

    hub.drop_device_connection(0);
    EXPECT_TRUE(closed_by_peer(s));
    EXPECT_TRUE(box.streaming()) << "the box does not see the PC's TCP connection";

    // The next connection joins the running stream without a new command.
    Sock s2 = connect_to(box.tcp_port());
    ASSERT_TRUE(box.wait_connected(true, 3000));
    sim_test::Framer framer;
    size_t frames = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (frames == 0 && std::chrono::steady_clock::now() < end) frames += framer.feed(s2.recv_some(4096, 100)).size();
    EXPECT_GT(frames, 0u);
    // Still the one start command from the first connection, so the frames just received come from
    // the stream that never stopped.
    EXPECT_EQ(box.count_command("AT+start_acq\r\n"), 1u);

    // A third connection takes the box over from the second.
    Sock s3 = connect_to(box.tcp_port());
    // A box serves one connection at a time and the newest wins; the old one is closed, with its
    // unread frames read past first.
    EXPECT_TRUE(closed_by_peer(s2));
    EXPECT_NE(ask(s3, "AT+stop_acq\r\n", "stop_acq\r\n").find("AT OK\r\nstop_acq\r\n"), std::string::npos);
    EXPECT_EQ(box.connections_accepted(), 3);
}

TEST(SimHubDevice, UnpluggedBoxStopsAndRefusesConnectionsUntilPluggedBack) {
    netpeer::Udp rx{netpeer::Udp::AnyAddress{}};
    HubSim hub(private_hub("simhub-u", {101}, rx));
    auto& box = hub.device(0);
    Sock s = connect_to(box.tcp_port());
    ASSERT_TRUE(s.send_all("AT+start_acq\r\n"));
    ASSERT_TRUE(box.wait_packets_sent(1, 3000));

    hub.unplug_device(0);
    EXPECT_TRUE(closed_by_peer(s));
    // Here unplugging differs from a dropped connection, after which the box goes on streaming.
    EXPECT_FALSE(box.streaming());
    EXPECT_FALSE(box.plugged());
    Sock refused = connect_to(box.tcp_port());
    // The refusal is expected as a close right after connecting, so a client cannot take a
    // successful connect as proof that the box is there.
    EXPECT_TRUE(closed_by_peer(refused));
    EXPECT_FALSE(box.connected());

    hub.plug_device(0);
    Sock back = connect_to(box.tcp_port());
    // Plugging in brings the box back on the port it had before, and it answers without any
    // further step.
    EXPECT_NE(ask(back, "AT+box_info?\r\n", "}\r\n").find("box_info:{"), std::string::npos);
    EXPECT_FALSE(box.streaming()) << "a box plugged in again starts idle";
}

TEST(SimHubConfig, RefusesWhatNoHubCouldServe) {
    HubSimConfig dup = kro_sim::hub_sim_config("simhub-x", {101, 102});
    // Announcing is switched off in all these configurations, since none of them is given a
    // private port to announce to.
    dup.announcing = false;
    dup.devices[1].device_id = dup.devices[0].device_id = "same";
    // The constructor itself must throw, so a bad configuration never becomes a running hub.
    EXPECT_THROW(HubSim{dup}, std::invalid_argument);

    HubSimConfig long_id = kro_sim::hub_sim_config("simhub-x", {101});
    long_id.announcing = false;
    // At 100 characters the library's parser drops the element, 99 being the longest it keeps;
    // such a box would be served but never seen.
    long_id.devices[0].device_id = std::string(100, 'i');
    EXPECT_THROW(HubSim{long_id}, std::invalid_argument);

    // Forty boxes do not fit in one 4096-byte list.
    HubSimConfig many = kro_sim::hub_sim_config("simhub-x", std::vector<int>(40, 102));
    many.announcing = false;
    EXPECT_THROW(HubSim{many}, std::invalid_argument);

    // A simulated hub never leaves the loopback range.
    for (const char* ip : {"192.168.1.20", "10.0.0.1", "0.0.0.0", "localhost", ""}) {
        SCOPED_TRACE(ip);
        HubSimConfig away = kro_sim::hub_sim_config("simhub-x", {101});
        away.announcing = false;
        // Besides addresses outside 127.x.x.x this tries a host name and an empty text: the field
        // takes a numeric address only, so even "localhost" is refused.
        away.ip = ip;
        EXPECT_THROW(HubSim{away}, std::invalid_argument);
    }
}
