// The process-wide hub listener on UDP 54366, reached the way the library
// reaches it: through the port listing, the channel facade and the
// notification pipe. Peers are loopback sockets written here.
#include <gtest/gtest.h>

#include <algorithm>

#include "hub_listener.h"
#include "msg_pipe.h"
#include "net_loopback.h"
#include "port_listing.h"
#include "serial_ab.h"
#include "serial_errors.h"

using netpeer::Listener;
using netpeer::Sock;

namespace {

const std::string kEnd("\r\n\0", 3);

bool has_port(const std::vector<PortInfoAb>& ports, const std::string& name) {
    return std::any_of(ports.begin(), ports.end(), [&](const PortInfoAb& p) { return p.port == name; });
}

bool has_hub(const std::string& name) {
    auto hubs = hub_net_hubs();
    return std::find(hubs.begin(), hubs.end(), name) != hubs.end();
}

// Starts the listener (once per process) and waits until it answers a
// consumer, which also proves port 54366 is bound by this process. Another
// program may hold the port for a while (its replies come from another
// port and are skipped); the listener retries every 5 s.
class NetHubProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ListSerialPort::get_instance(); }

    netpeer::Udp consumer;

    void announce_consumer() {
        consumer.send_to(hub_listen_port, "MRWQKROSDKSOCK{\"ip\":\"127.0.0.1\",\"port\":" +
                                              std::to_string(consumer.port()) + "}" + kEnd);
    }
    bool consumer_registered() {
        const uint16_t ours = GMsgPIPE::get_ins()->local_port();
        for (int i = 0; i < 120; ++i) {
            announce_consumer();
            std::string reply;
            uint16_t from = 0;
            while (consumer.recv_from(reply, from, 500)) {
                if (from == ours) return reply == std::string("MRWQKROSDKSOCK\0\r\n\0", 18);
            }
        }
        ADD_FAILURE() << "UDP 54366 stayed with another program";
        return false;
    }
};

}  // namespace

TEST_F(NetHubProcess, ConsumerIsAnsweredAndReceivesPipeMessages) {
    ASSERT_TRUE(consumer_registered());
    EXPECT_TRUE(GMsgPIPE::get_ins()->get_notify_en());

    MsgPIPE handle_pipe;
    handle_pipe.describe_box("A1B2C3D4E5F6", "21AB12", "box");
    handle_pipe.describe_head("", "", "");
    int32_t eeg[4] = {1, -2, 3, -4};
    KroNotifyData block{};
    block.notify_id = 3;
    block.eeg = eeg;
    block.eeg_ch_count = 2;
    block.eeg_count = 2;
    ASSERT_TRUE(handle_pipe.notify_data_block(42, block));
    std::string got;
    ASSERT_TRUE(consumer.recv(got, 2000));
    EXPECT_EQ(got.substr(0, handle_pipe.head().size()), handle_pipe.head());
    EXPECT_NE(got.find(std::string("{\"type\":\"data\"}\0", 16)), std::string::npos);
    EXPECT_EQ(got.size() >= 16 ? got.substr(got.size() - 16) : "",
              std::string("\x01\0\0\0\xfe\xff\xff\xff\x03\0\0\0\xfc\xff\xff\xff", 16));

    ASSERT_TRUE(handle_pipe.notify_sws_trigger());
    ASSERT_TRUE(consumer.recv(got, 2000));
    EXPECT_EQ(got, handle_pipe.head() + std::string("{\"type\":\"trigger\"}\0sws_trigger", 30));
}

TEST_F(NetHubProcess, HubDevicesAreListedOpenedAndHiddenWhenTheHubGoes) {
    ASSERT_TRUE(consumer_registered());  // the listener is up
    Listener hub_tcp;
    Listener device;
    netpeer::Udp hub_udp;
    const std::string adv = "MRWQKROUSBHUB{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(hub_tcp.port()) +
                            ",\"hub_id\":\"testhub\"}" + kEnd;
    hub_udp.send_to(hub_listen_port, adv);
    Sock hub = hub_tcp.accept(5000);
    ASSERT_TRUE(hub.valid());
    ASSERT_TRUE(netpeer::eventually([] { return has_hub("testhub"); }));

    const std::string list = "{\"devices\":[{\"vid\":12346,\"pid\":16385,\"id\":\"hubtest1\",\"conn\":0,"
                             "\"interface\":1,\"ip\":\"127.0.0.1\",\"port\":" +
                             std::to_string(device.port()) + "}]}" + kEnd;
    ASSERT_TRUE(hub.send_all(list));
    auto& lister = ListSerialPort::get_instance();
    ASSERT_TRUE(netpeer::eventually([&] { return has_port(lister.list_ports(), "netPort_hubtest1"); }));
    auto ports = lister.list_ports("testhub");
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].hardware_id, "VID_303a&PID_4001_hubtest1");
    EXPECT_EQ(ports[0].slot_id, 2);
    EXPECT_FALSE(has_port(lister.list_ports("pc_usb_default"), "netPort_hubtest1"));

    {
        SerialAb ch("netPort_hubtest1");
        Sock box = device.accept();
        ASSERT_TRUE(box.valid());
        EXPECT_EQ(ch.write("AT+box_info?\r\n"), 14u);
        EXPECT_EQ(box.recv_some(14, 2000), "AT+box_info?\r\n");
        ASSERT_TRUE(box.send_all("AT OK\r\n"));
        std::string got;
        for (int i = 0; i < 100 && got.size() < 7; ++i) got += ch.read(7 - got.size());
        EXPECT_EQ(got, "AT OK\r\n");

        // The hub goes away: its name and ports vanish, the open channel
        // cannot be reopened once its device connection is gone.
        hub.reset();
        ASSERT_TRUE(netpeer::eventually([] { return !has_hub("testhub"); }));
        EXPECT_FALSE(has_port(lister.list_ports(), "netPort_hubtest1"));
        box.reset();
        bool failed = false;
        for (int i = 0; i < 100 && !failed; ++i) {
            try {
                ch.read(16);
            } catch (const IOException&) {
                failed = true;
            }
        }
        EXPECT_TRUE(failed);
        ch.close();
        try {
            ch.open();
            ADD_FAILURE() << "reopened a port of a vanished hub";
        } catch (const IOException& e) {
            EXPECT_NE(std::string(e.what()).find("Specified port, netPort_hubtest1, does not exist."),
                      std::string::npos);
        }
    }

    // The next announcement brings the hub back.
    hub_udp.send_to(hub_listen_port, adv);
    Sock hub2 = hub_tcp.accept(5000);
    ASSERT_TRUE(hub2.valid());
    ASSERT_TRUE(hub2.send_all(list));
    ASSERT_TRUE(netpeer::eventually([&] { return has_port(lister.list_ports("testhub"), "netPort_hubtest1"); }));
    hub2.reset();
    ASSERT_TRUE(netpeer::eventually([] { return !has_hub("testhub"); }));
}
