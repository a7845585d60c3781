// The network channel against a loopback device endpoint, with ports
// registered directly in a registry of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net_loopback.h"
#include "serial_ab.h"
#include "serial_errors.h"
#include "serial_net.h"

using netpeer::Listener;
using netpeer::LogCapture;
using netpeer::Sock;

namespace {

// Only a key for the registry here. Tests that need a second port publish it under kHub + 1,
// because another list under kHub would replace the one holding A1.
constexpr sock_platform::SockFd kHub = 901;

// Runs body, which must raise E; returns E's what() (or "<none>").
template <class E, class F>
std::string raised(F&& body) {
    // E has its own handler ahead of the general one, since the first matching handler wins. An
    // exception of another kind comes back with the "<other> " prefix, so a comparison with the
    // exact text fails and shows what was raised instead.
    try {
        body();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<other> ") + e.what();
    }
    return "<none>";
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// gtest builds a new fixture for each test, so claims and port lists never carry over. Channels
// are locals of the test bodies and are gone before reg and device are destroyed.
struct NetSerialNet : ::testing::Test {
    HubRegistry reg;
    Listener device;  // the hub's endpoint for the box's byte stream

    // Each call is a complete list of hub `hub`.
    void publish(const std::string& id, int status, uint16_t port, sock_platform::SockFd hub = kHub) {
        NetPort p;
        p.port_info.port = "netPort_" + id;
        // 0 makes the port one that can be opened; -1 hides it, and opening it then fails as if
        // the name were unknown.
        p.conn_status = status;
        p.ip = "127.0.0.1";
        p.port = port;
        reg.update_port_fd(hub, {p});
    }
    void SetUp() override { publish("A1", 0, device.port()); }
};

}  // namespace

TEST_F(NetSerialNet, BytesPassUnchangedBothWays) {
    SerialNet ch("netPort_A1", reg);
    // The channel is already constructed at this point, on the same thread, so opening must not
    // depend on the device having accepted: the listening socket completes the connection by
    // itself.
    Sock box = device.accept();
    ASSERT_TRUE(box.valid());
    EXPECT_TRUE(ch.isOpen());
    const std::string cmd = "AT+box_info?\r\n";
    EXPECT_EQ(ch.write(cmd), cmd.size());
    EXPECT_EQ(box.recv_some(cmd.size(), 2000), cmd);

    const std::string reply = std::string("AT OK\r\n+Notify:\0\x01\xff", 16);
    ASSERT_TRUE(box.send_all(reply));
    std::string got;
    // A stream may hand the reply over in pieces, so each read asks only for what is still
    // missing. The limit of 100 rounds ends the test if bytes are lost.
    for (int i = 0; i < 100 && got.size() < reply.size(); ++i) got += ch.read(reply.size() - got.size());
    EXPECT_EQ(got, reply);
}

TEST_F(NetSerialNet, SilentReadReturnsNothingAfterTheReadTimeout) {
    SerialNet ch("netPort_A1", Timeout::simpleTimeout(30), reg);
    Sock box = device.accept();
    uint8_t buf[8];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ch.read(buf, sizeof(buf)), 0u);
    // The bound sits 10 ms below the 30 ms time-out to leave room for timer rounding. Silence is
    // not a failure, so the channel must still be open afterwards.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    EXPECT_TRUE(ch.isOpen());
}

TEST_F(NetSerialNet, UnknownHiddenAndClaimedPortsCannotBeOpened) {
    // The hidden port points at a live listener, so the refusal can only come from the registry
    // and not from a failed connection.
    publish("H1", -1, device.port(), kHub + 1);
    struct Case {
        const char* port;
        const char* text;
    } cases[] = {
        {"netPort_none", "Specified port, netPort_none, does not exist."},
        {"netPort_H1", "Specified port, netPort_H1, does not exist."},
    };
    for (const auto& c : cases) {
        std::string what = raised<IOException>([&] { SerialNet ch(c.port, reg); });
        EXPECT_TRUE(contains(what, std::string("IO Exception: ") + c.text)) << what;
    }
    {
        SerialNet first("netPort_A1", reg);
        // Within one registry a second channel gets an IOException, not the PortBusyException that
        // is kept for a refusal sent by the hub.
        std::string what = raised<IOException>([&] { SerialNet second("netPort_A1", reg); });
        EXPECT_TRUE(contains(what, "IO Exception: Serial port already open.")) << what;
        // A refreshed hub list does not hand the claimed box to a second user.
        publish("A1", 0, device.port());
        what = raised<IOException>([&] { SerialNet second("netPort_A1", reg); });
        EXPECT_TRUE(contains(what, "Serial port already open.")) << what;
    }
    // The claim ends with its channel.
    EXPECT_NO_THROW(SerialNet again("netPort_A1", reg));
}

TEST_F(NetSerialNet, FailedConnectGivesTheReasonAndReleasesTheClaim) {
    // The listener is destroyed at the end of the block, which leaves a port number where nothing
    // accepts connections any more.
    uint16_t dead;
    {
        Listener gone;
        dead = gone.port();
    }
    publish("D1", 0, dead, kHub + 1);
    LogCapture cap;
    // The second attempt proves the release: had the first kept its claim, this one would report
    // "Serial port already open." instead of the connection error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string what = raised<IOException>([&] { SerialNet ch("netPort_D1", reg); });
        EXPECT_TRUE(contains(what, "Unknown error opening the serial port: ")) << what;
        // The message joins address and port without a separator: port 40001 gives "socket
        // ip/port127.0.0.140001".
        EXPECT_TRUE(contains(what, "socket ip/port127.0.0.1" + std::to_string(dead))) << what;
    }
    EXPECT_EQ(cap.count({") SerialNet: ", "Unknown error opening the serial port"}), 2u);
    EXPECT_EQ(reg.claim("netPort_D1", nullptr), HubRegistry::Claim::ok);
}

TEST_F(NetSerialNet, DeviceCloseFailsTheReadAndReopenConnectsAgain) {
    SerialNet ch("netPort_A1", reg);
    Sock box = device.accept();
    box.reset();
    std::string what;
    // Reads may come back empty until the close has arrived, so the loop goes on until one raises.
    for (int i = 0; i < 50 && what.empty(); ++i) {
        try {
            uint8_t b[4];
            ch.read(b, sizeof(b));
        } catch (const IOException& e) {
            what = e.what();
        }
    }
    EXPECT_TRUE(contains(what, "IO Exception: Error while reading from the serial port: ")) << what;
    // The failed read itself drops the connection. From here on, reads and writes raise
    // PortNotOpenedException rather than a second IOException.
    EXPECT_FALSE(ch.isOpen());
    EXPECT_TRUE(contains(raised<PortNotOpenedException>([&] { ch.write("x"); }), "write"));
    EXPECT_TRUE(contains(raised<PortNotOpenedException>([&] { ch.read(1); }), "read"));

    ch.close();  // still counts as opened once
    // The first close ended the opened state that the dropped connection had left behind, so this
    // one has nothing to close and raises. A local serial port behind SerialAb accepts a repeated
    // close silently.
    EXPECT_EQ(raised<SerialException>([&] { ch.close(); }), "SerialException Serial port already close. failed.");
    ch.open();
    Sock box2 = device.accept();
    ASSERT_TRUE(box2.valid());
    EXPECT_TRUE(ch.isOpen());
    EXPECT_EQ(ch.write("again"), 5u);
    EXPECT_EQ(box2.recv_some(5, 2000), "again");
    // The wording matches that of a refused second channel, but opening the same object twice
    // raises SerialException, not IOException.
    std::string twice = raised<SerialException>([&] { ch.open(); });
    EXPECT_TRUE(contains(twice, "Serial port already open.")) << twice;
}

TEST_F(NetSerialNet, WriteToAVanishedDeviceFailsAndDropsTheConnection) {
    SerialNet ch("netPort_A1", reg);
    Sock box = device.accept();
    box.reset_hard();
    std::string what;
    for (int i = 0; i < 100 && what.empty(); ++i) {
        try {
            ch.write(std::string(1024, 'w'));
        } catch (const IOException& e) {
            what = e.what();
        }
        // The first writes can still succeed, because TCP takes bytes into the local send buffer
        // before it learns that the peer is gone. The pause gives that news time to arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(contains(what, "IO Exception: Error while writing to the serial port: ")) << what;
    EXPECT_FALSE(ch.isOpen());
}

TEST_F(NetSerialNet, HiddenPortCannotBeReopened) {
    SerialNet ch("netPort_A1", reg);
    Sock box = device.accept();
    ch.close();
    reg.update_port_fd(kHub, {});  // the hub went away
    // The listener still accepts connections, so this failure shows that open() looks the name up
    // again instead of reusing the address of the first open.
    std::string what = raised<IOException>([&] { ch.open(); });
    EXPECT_TRUE(contains(what, "Specified port, netPort_A1, does not exist.")) << what;
    EXPECT_FALSE(ch.isOpen());
}

TEST_F(NetSerialNet, WritersOnOtherThreadsSurviveTheReaderDroppingTheConnection) {
    SerialNet ch("netPort_A1", Timeout::simpleTimeout(5), reg);
    Sock box = device.accept();
    std::atomic<bool> stop{false};
    std::atomic<int> ok_writes{0};
    std::thread writer([&] {
        while (!stop) {
            // Writes raise while the connection is dropped or closed. An exception leaving the
            // thread function would end the whole process, so the writer swallows it and tries
            // again.
            try {
                if (ch.write("AT+ping\r\n") > 0) ++ok_writes;
            } catch (const std::exception&) {
            }
        }
    });
    // Breaking the connection only after more than ten successful writes makes sure the writer is
    // really running by then.
    ASSERT_TRUE(netpeer::eventually([&] { return ok_writes > 10; }));
    box.reset_hard();
    // The reader sees the failure, drops and reopens while writes go on.
    bool failed = false;
    for (int i = 0; i < 400 && !failed; ++i) {
        try {
            uint8_t b[256];
            ch.read(b, sizeof(b));
        } catch (const IOException&) {
            failed = true;
        } catch (const PortNotOpenedException&) {
            failed = true;  // a failed write dropped it first
        }
    }
    EXPECT_TRUE(failed);
    // A dropped connection still counts as opened, so close() has to come before open(). The
    // writer keeps calling write() through both.
    ch.close();
    ch.open();
    Sock box2 = device.accept();
    // Starting again from zero keeps the successes on the first connection from satisfying the
    // check below.
    ok_writes = 0;
    EXPECT_TRUE(netpeer::eventually([&] { return ok_writes > 10; }));
    stop = true;
    writer.join();
}

TEST(NetSerialFacade, NetportNamesOpenTheNetworkChannel) {
    Listener device;
    NetPort p;
    p.port_info.port = "netPort_facade1";
    p.conn_status = 0;
    p.ip = "127.0.0.1";
    p.port = device.port();
    // SerialAb takes no registry argument, so the port has to go into the shared one. That
    // registry outlives the test, which is why the list is emptied again at the end.
    update_port_fd(902, {p});  // the process-wide registry

    SerialAb ch("netPort_facade1");
    Sock box = device.accept();
    ASSERT_TRUE(box.valid());
    EXPECT_TRUE(ch.isOpen());
    EXPECT_EQ(ch.write("AT+stop_acq\r\n"), 13u);
    EXPECT_EQ(box.recv_some(13, 2000), "AT+stop_acq\r\n");
    // Any spelling of the prefix selects the network channel, but hubs'
    // port names are matched exactly.
    std::string what = raised<IOException>([] { SerialAb other("NETPORT_facade1"); });
    EXPECT_TRUE(contains(what, "Specified port, NETPORT_facade1, does not exist.")) << what;
    what = raised<IOException>([] { SerialAb other("netPort_facade1"); });
    EXPECT_TRUE(contains(what, "Serial port already open.")) << what;
    update_port_fd(902, {});
}

// A hub that serves the box to another tunnel answers this one with its
// refusal and closes it: the channel says busy and names the holder, whether
// the refusal comes while it opens or with its first read. Bytes of the box
// that merely look alike are the box's.
TEST_F(NetSerialNet, AHubsRefusalIsBusyAndOnlyARefusalIs) {
    // The explicit length keeps the closing NUL, which a plain literal would lose: 44 characters
    // of JSON, 2 for CR LF and the NUL make 47.
    const std::string refusal = std::string("{\"refused\":\"busy\",\"holder\":\"127.0.0.9:5555\"}\r\n\0", 47);
    struct Case {
        const char* name;
        std::string first_bytes;
        int after_ms;       // when the device sends them
        bool close_after;   // and then closes
        bool busy_at_open;
        bool busy_at_read;
    } cases[] = {
        {"refusal at once", refusal, 0, true, true, false},
        {"refusal after the open", refusal, 400, true, false, true},
        {"refusal-like box bytes", std::string("{\"refused\" but no end"), 0, false, false, false},
        {"a box answer", "AT OK\r\n", 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        // The device needs its own thread because a refusal at once must reach the channel while
        // the constructor is still running on this one.
        std::thread dev([&] {
            Sock box = device.accept();
            std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
            box.send_all(c.first_bytes);
            if (!c.close_after) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        });
        std::string what;
        try {
            // The 1000 ms read time-out is longer than the 400 ms delay, so the late refusal
            // arrives during the first read.
            SerialNet ch("netPort_A1", Timeout::simpleTimeout(1000), reg);
            std::string got;
            try {
                while (got.size() < c.first_bytes.size()) {
                    const std::string part = ch.read(256);
                    if (part.empty()) break;
                    got += part;
                }
            } catch (const PortBusyException& e) {
                what = std::string("read: ") + e.what();
            }
            if (what.empty()) {
                EXPECT_FALSE(c.busy_at_read);
                // Bytes that arrived during the open and proved not to be a refusal must still
                // reach the reader, complete and in order.
                EXPECT_EQ(got, c.first_bytes);
            }
        } catch (const PortBusyException& e) {
            // A refusal during a read is caught by the inner handler, so only the constructor's
            // ends up here. The prefix records which stage reported it.
            what = std::string("open: ") + e.what();
        }
        // Joining before the next round keeps two device threads from accepting on the same
        // listener.
        dev.join();
        const std::string text = "busy: held by another program (the hub serves the box to 127.0.0.9:5555)";
        const std::string expected = c.busy_at_open   ? "open: " + std::string(text)
                                     : c.busy_at_read ? "read: " + std::string(text)
                                                      : std::string();
        EXPECT_EQ(what, expected);
        // Busy is the caller's to report, not a failure of the channel.
        EXPECT_EQ(cap.count(") SerialNet: "), 0u);
        // Refused or not, the port is free again for this process.
        EXPECT_EQ(reg.claim("netPort_A1", nullptr), HubRegistry::Claim::ok);
        // The claim just made as a check must be given back under the same null owner, or the next
        // case would find the port taken.
        reg.release("netPort_A1", nullptr);
    }
}
