// Discovery against peers that misbehave on purpose: silent and endless
// hubs, flooding announcements, box ports that never answer, fresh ids and
// MACs without end, peers that claim another's box or hub name, and
// consumers that name a destination nobody owns. Each test drives one
// attack and checks the bound or deadline the system sets itself. The
// process moves into a network namespace of its own when allowed (main
// below), so it may use UDP 54366 and any loopback address.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>

#include "device_tables.h"
#include "discovery.h"
#include "hostile_peers.h"
#include "hub_listener.h"
#include "hub_sim.h"
#include "log_capture.h"
#include "kro_process.h"
#include "mac_registry.h"
#include "port_listing.h"
#include "wq_time.h"

using namespace hostile;

namespace {

// A listener on a free UDP port, driven pass by pass.
struct Victim {
    HubRegistry reg;
    std::unique_ptr<GMsgPIPE> pipe = std::make_unique<GMsgPIPE>();
    std::unique_ptr<HubListener> listener;
    explicit Victim(size_t max_sockets = 64, uint16_t udp_port = 0) {
        HubListener::Options o;
        o.udp_port = udp_port;
        o.max_sockets = max_sockets;
        listener = std::make_unique<HubListener>(reg, pipe.get(), o);
        EXPECT_TRUE(listener->bind_once());
    }
    uint16_t port() const { return listener->udp_port(); }
    // Passes until cond holds or timeout_ms; `each` runs before every pass.
    bool pump(const std::function<bool()>& cond, int timeout_ms, const std::function<void()>& each = {}) {
        const auto t0 = Clock::now();
        while (ms_since(t0) < timeout_ms) {
            if (cond()) return true;
            if (each) each();
            listener->poll_once(20);
        }
        return cond();
    }
    bool lists(const std::string& port_name) {
        for (const auto& p : reg.net_ports())
            if (p.port == port_name) return true;
        return false;
    }
    std::string endpoint_ip(const std::string& port_name) {
        std::string ip;
        uint16_t port = 0;
        return reg.endpoint(port_name, ip, port) ? ip + ":" + std::to_string(port) : "";
    }
};

// Silent hubs on 127.0.1.x: they accept (the kernel does) and never speak,
// but announce themselves like any hub.
struct SilentHubs {
    std::vector<Fd> hubs;
    Clock::time_point last = Clock::now() - std::chrono::seconds(1);
    explicit SilentHubs(int n) {
        for (int i = 1; i <= n; ++i) hubs.push_back(tcp_listen(lo_addr(0x100u + static_cast<uint32_t>(i)), 0, 4));
    }
    void announce(uint16_t to_port) {
        if (ms_since(last) < 300) return;
        last = Clock::now();
        for (size_t i = 0; i < hubs.size(); ++i)
            send_datagram(lo_addr(0x101u + static_cast<uint32_t>(i)), to_port,
                          announcement("127.0.1." + std::to_string(i + 1), port_of(hubs[i].get())));
    }
};

}  // namespace

// The first listing of network ports starts the hub listener and traces it;
// the print function receives that line in the form of every other line.
// (First in this program: a run of the whole program makes the listing
// singleton here, and ctest runs each test as a program of its own.)
TEST(TraceLines, NetPortStartReachesThePrintFunctionWithThePrefix) {
    LogCapture cap;
    (void)ListSerialPort::get_instance();
    std::vector<std::string> lines = cap.lines();
    ASSERT_FALSE(lines.empty());
    long long stamp = 0;
    char name[64] = {};
    char rest[64] = {};
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "(%lld) %63[^:]: %63[^\n]", &stamp, name, rest), 3) << lines[0];
    EXPECT_STREQ(name, "ListSerialPort");
    EXPECT_STREQ(rest, "net port start");
    EXPECT_GT(stamp, 1600000000000LL);  // wall-clock ms
}

// 63 hubs that accept and never send hold every place; a hub that lists its
// devices still gets in once they have had their grace, while a quiet hub
// that listed once keeps its place as long as places are free.
TEST(HostileHubs, SilentHubsGiveWayWhilePlacesAreShortOnly) {
    Victim v(64);
    LogCapture cap;
    SilentHubs silent(63);
    ASSERT_TRUE(v.pump([&] { return v.listener->hub_connections() == 63; }, 10000,
                       [&] { silent.announce(v.port()); }));

    TcpServer good(lo_addr(0x2C8), nullptr);  // 127.0.2.200
    good.greet_with(device_list({device_json("GOOD1", "127.0.0.1", 7000)}));
    auto t_last = Clock::now() - std::chrono::seconds(1);
    auto announce_good = [&] {
        if (ms_since(t_last) < 500) return;  // a hub announces about twice a second here
        t_last = Clock::now();
        send_datagram(lo_addr(0x2C8), v.port(), announcement("127.0.2.200", good.port(), "good"));
    };
    const auto t0 = Clock::now();
    ASSERT_TRUE(v.pump([&] { return v.lists("netPort_GOOD1"); }, kHubEvictGraceMs + 10000, [&] {
        silent.announce(v.port());
        announce_good();
    }));
    EXPECT_LE(ms_since(t0), kHubEvictGraceMs + 10000);
    EXPECT_GE(cap.count({"gives up its place, no device list for"}), 1u);
    EXPECT_LE(v.listener->hub_connections(), 63u);

    // With places free, nobody is given up, however long a hub stays quiet.
    Victim w(64);
    TcpServer quiet(lo_addr(0x2C9), nullptr);
    quiet.greet_with(device_list({device_json("QUIET1", "127.0.0.1", 7000)}));
    send_datagram(lo_addr(0x2C9), w.port(), announcement("127.0.2.201", quiet.port()));
    ASSERT_TRUE(w.pump([&] { return w.lists("netPort_QUIET1"); }, 5000));
    w.pump([] { return false; }, static_cast<int>(kHubEvictGraceMs) + 500);
    SilentHubs more(5);
    w.pump([&] { return w.listener->hub_connections() == 6; }, 5000, [&] { more.announce(w.port()); });
    EXPECT_EQ(w.listener->hub_connections(), 6u);
    EXPECT_TRUE(w.lists("netPort_QUIET1"));
}

// Announcements of addresses whose accept queue is full, at 200 a second
// from one address and from forty: the listener never waits on a connect,
// keeps at most kMaxPendingConnects under way, and a real hub is found.
TEST(HostileHubs, FullAcceptQueuesNeitherBlockNorStarveARealHub) {
    Victim v(64);
    FullQueue full(0);  // 0.0.0.0: every 127/8 address leads to it
    ASSERT_TRUE(full.listener.valid());
    TcpServer good(lo_addr(0x3C8), nullptr);
    good.greet_with(device_list({device_json("GOOD2", "127.0.0.1", 7000)}));
    size_t most_pending = 0;
    int sent = 0;
    const auto t_flood = Clock::now();
    auto t_good = Clock::now() - std::chrono::seconds(1);
    auto flood = [&] {
        // Four datagrams per 20 ms pass: about 200 a second.
        for (int i = 0; i < 4; ++i, ++sent) {
            const uint32_t from = sent % 2 == 0 ? lo_addr(0x300) : lo_addr(0x301u + static_cast<uint32_t>(sent % 40));
            send_datagram(from, v.port(), announcement("127.0.0.1", full.port));
        }
        // The real hub starts once the flood has filled every connect place.
        if (ms_since(t_flood) > 1500 && ms_since(t_good) >= 500) {
            t_good = Clock::now();
            send_datagram(lo_addr(0x3C8), v.port(), announcement("127.0.3.200", good.port(), "good"));
        }
        most_pending = std::max(most_pending, v.listener->pending_connects());
    };
    // Every pass returns at once: no connect is waited for (one used to
    // cost up to its whole connect wait).
    long long longest_pass = 0;
    bool found = false;
    while (!found && ms_since(t_flood) < 20000) {
        flood();
        const auto t = Clock::now();
        v.listener->poll_once(20);
        longest_pass = std::max(longest_pass, ms_since(t));
        found = v.lists("netPort_GOOD2");
    }
    ASSERT_TRUE(found);
    EXPECT_GE(most_pending, kMaxPendingConnects);  // the flood did fill them
    EXPECT_LE(most_pending, kMaxPendingConnects);
    EXPECT_LT(longest_pass, 2 * MySocket::MyTcpClient::connect_wait_ms);
    EXPECT_LE(v.listener->remembered_addrs(), 2 * kMaxRememberedAddrs);
}

// Unique senders with 900-byte "ip" texts while no place is free: the
// remembered addresses stay within their cap, and the text is never used.
TEST(HostileHubs, AnnouncementFloodFromManyAddressesIsRememberedBounded) {
    Victim v(2);  // the UDP socket and one hub: every other hub is refused
    TcpServer first(lo_addr(0x400), nullptr);
    send_datagram(lo_addr(0x400), v.port(), announcement("127.0.4.0", first.port()));
    ASSERT_TRUE(v.pump([&] { return v.listener->hub_connections() == 1; }, 5000));
    LogCapture cap;
    const std::string long_ip(900, '7');
    for (uint32_t i = 1; i <= 3 * kMaxRememberedAddrs; ++i) {
        send_datagram(lo_addr(0x10000u + i), v.port(), announcement(long_ip + std::to_string(i), first.port()));
        if (i % 32 == 0) v.listener->poll_once(0);
    }
    v.pump([] { return false; }, 300);
    EXPECT_LE(v.listener->remembered_addrs(), 2 * kMaxRememberedAddrs);
    EXPECT_EQ(cap.count({long_ip}), 0u);
    EXPECT_GE(cap.count({"too many hubs, 127.1."}), 1u);
}

// An announcement names another address: the listener connects to the
// sender, never to the address written in the text.
TEST(HostileHubs, ConnectsOnlyToTheSender) {
    Victim v(64);
    Fd victim_service = tcp_listen(lo_addr(0x509), 0, 16);  // 127.0.5.9
    const uint16_t p = port_of(victim_service.get());
    TcpServer sender(lo_addr(0x504), nullptr, p);  // 127.0.5.4, same port
    ASSERT_TRUE(sender.valid());
    for (int i = 0; i < 10; ++i) send_datagram(lo_addr(0x504), v.port(), announcement("127.0.5.9", p, "h"));
    ASSERT_TRUE(v.pump([&] { return v.listener->hub_connections() == 1; }, 5000));
    EXPECT_EQ(v.reg.net_hubs(), std::vector<std::string>{"h"});
    pollfd pf{victim_service.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&pf, 1, 200), 0);  // nothing ever connected there
    EXPECT_EQ(sender.accepted(), 1);
}

// A hub that streams JSON without a terminator is dropped after
// hub_max_unterminated bytes, and another hub is served all along.
TEST(HostileHubs, EndlessMessageDropsTheConnection) {
    Victim v(64);
    LogCapture cap;
    TcpServer endless(lo_addr(0x600), nullptr);
    TcpServer good(lo_addr(0x601), nullptr);
    send_datagram(lo_addr(0x600), v.port(), announcement("127.0.6.0", endless.port(), "endless"));
    send_datagram(lo_addr(0x601), v.port(), announcement("127.0.6.1", good.port(), "good"));
    ASSERT_TRUE(v.pump([&] { return v.listener->hub_connections() == 2; }, 5000));
    std::string chunk = "{\"devices\":[" + std::string(8000, ' ');
    bool listed = false;
    for (int i = 0; i < 40 && v.listener->hub_connections() == 2; ++i) {
        endless.broadcast(chunk);
        good.broadcast(device_list({device_json("G" + std::to_string(i), "127.0.0.1", 7000)}));
        v.pump([] { return false; }, 40);
        listed = listed || v.lists("netPort_G" + std::to_string(i));
    }
    ASSERT_TRUE(v.pump([&] { return v.listener->hub_connections() == 1; }, 5000));
    EXPECT_EQ(v.reg.net_hubs(), std::vector<std::string>{"good"});
    EXPECT_TRUE(listed);
    EXPECT_EQ(cap.count({"hub 127.0.6.0 sent", "without a terminator, connection dropped"}), 1u);
    // Kept away for a while: its next announcement does not reconnect it.
    send_datagram(lo_addr(0x600), v.port(), announcement("127.0.6.0", endless.port(), "endless"));
    v.pump([] { return false; }, 300);
    EXPECT_EQ(v.listener->hub_connections(), 1u);
}

// Lists of fresh device ids without end: a hub keeps at most
// kMaxPortsPerHub ports, and ports are forgotten when their hub is gone.
TEST(HostileHubs, FreshDeviceIdsAreCappedAndForgotten) {
    HubRegistry reg;
    const sock_platform::SockFd hub = 7;
    reg.set_hub_name(hub, "fresh", "127.0.7.1");
    int next = 0;
    for (int list = 0; list < 200; ++list) {
        std::vector<NetPort> ports(40);
        for (NetPort& p : ports) {
            p.port_info.port = "netPort_F" + std::to_string(next++);
            p.conn_status = 1;
            p.ip = "127.0.0.1";
            p.port = 7000;
        }
        reg.update_port_fd(hub, ports);
        ASSERT_LE(reg.size(), kMaxPortsPerHub);
    }
    EXPECT_EQ(reg.net_ports().size(), 40u);  // the last list is whole
    reg.update_port_fd(hub, {});
    reg.remove_hub(hub);
    reg.forget_stale(get_cur_time_ms() + kGoneHubPortForgetMs + 1);
    EXPECT_EQ(reg.size(), 0u);
}

// A second hub lists the real box's device id: the first hub keeps it while
// it serves it (logged), and a held port keeps its hub even when that hub
// goes; a hub that comes back at its address gets its device again.
TEST(HostileHubs, SecondHubCannotTakeAServedOrHeldDevice) {
    Victim v(64);
    LogCapture cap;
    TcpServer real(lo_addr(0x700), nullptr);
    TcpServer fake(lo_addr(0x701), nullptr);
    real.greet_with(device_list({device_json("REAL", "127.0.0.1", 7100)}));
    send_datagram(lo_addr(0x700), v.port(), announcement("127.0.7.0", real.port(), "real"));
    ASSERT_TRUE(v.pump([&] { return v.lists("netPort_REAL"); }, 5000));
    fake.greet_with(device_list({device_json("REAL", "127.0.0.1", 7666)}));
    send_datagram(lo_addr(0x701), v.port(), announcement("127.0.7.1", fake.port(), "fake"));
    ASSERT_TRUE(v.pump([&] { return cap.count({"device netPort_REAL listed by hub fake is kept"}) == 1; }, 5000));
    EXPECT_EQ(v.endpoint_ip("netPort_REAL"), "127.0.0.1:7100");
    EXPECT_EQ(v.reg.net_ports("fake").size(), 0u);

    // The real hub goes while a channel holds the port: the fake's next
    // list still cannot take it.
    const SerialNet* holder = reinterpret_cast<const SerialNet*>(&v);
    ASSERT_EQ(v.reg.claim("netPort_REAL", holder), HubRegistry::Claim::ok);
    NetPort np;
    v.reg.find("netPort_REAL", np);
    v.reg.update_port_fd(np.supper_fd, {});
    v.reg.remove_hub(np.supper_fd);
    fake.broadcast(device_list({device_json("REAL", "127.0.0.1", 7666)}));
    v.pump([] { return false; }, 300);
    ASSERT_TRUE(v.reg.find("netPort_REAL", np));
    EXPECT_EQ(np.port, 7100);
    EXPECT_EQ(np.hub_ip, "127.0.7.0");
}

// Probe answers with fresh MACs without end: box records and MAC texts stay
// within their caps, and a box an open handle holds keeps its record and
// texts; a fake box answering with that MAC on another port does not take
// its place.
TEST(HostileBoxes, FreshMacsAreCappedAndTheHeldBoxIsNeverReplaced) {
    LogCapture cap;
    auto reply = [](const std::string& mac) {
        return "AT OK\r\nbox_info:{\"boxId\":\"0XY\",\"boxMac\":\"" + mac + "\",\"pad\":\"" + std::string(400, 'p') +
               "\"}\r\n";
    };
    PortInfoAb real;
    real.port = "netPort_HELD";
    real.hub_name = "hub";
    KroDevice dev{};
    ASSERT_TRUE(register_box(real, reply("0000C0FFEE01"), &dev));
    DeviceInfo held;
    ASSERT_TRUE(DeviceTables::get().claim(0xC0FFEE01ull, &held));

    // The head of an open handle is pinned the same way.
    KroProcess::get().macs().put(0x0A0B0C0D0E0Full, "0A:0B:0C:0D:0E:0F", "WQH0B000C0D0E0F");
    KroProcess::get().macs().pin(0x0A0B0C0D0E0Full);
    KroProcess::get().macs().put(0x0A0B0C0D0E10ull, "0A:0B:0C:0D:0E:10", "unpinned");

    PortInfoAb fake = real;
    fake.port = "netPort_ZFAKE";
    ASSERT_TRUE(register_box(fake, reply("0000c0ffee01"), &dev));  // same MAC, other case
    char text[32];
    for (uint64_t i = 1; i <= kMacRegistryCap + 2000; ++i) {
        std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(0xF00000000000ull + i));
        register_box(fake, reply(text), &dev);
    }
    EXPECT_LE(DeviceTables::get().size(), kMaxBoxRecords);
    EXPECT_LE(KroProcess::get().macs().size(), kMacRegistryCap);
    DeviceInfo found;
    ASSERT_TRUE(DeviceTables::get().find(0xC0FFEE01ull, &found));
    EXPECT_EQ(found.port, "netPort_HELD");
    EXPECT_STREQ(KroProcess::get().macs().text(0xC0FFEE01ull).str, "0000C0FFEE01");
    EXPECT_STREQ(KroProcess::get().macs().id(0x0A0B0C0D0E0Full).str, "WQH0B000C0D0E0F");
    EXPECT_STREQ(KroProcess::get().macs().id(0x0A0B0C0D0E10ull).str, "");  // the oldest unpinned went
    KroProcess::get().macs().unpin(0x0A0B0C0D0E0Full);
    EXPECT_EQ(cap.count({"answered on netPort_ZFAKE is kept on netPort_HELD"}), 1u);
    DeviceTables::get().release(real.port);
}

// Box ports that accept and never answer, behind a hub on UDP 54366: a
// discovery pass probes side by side and ends within its own budget plus
// one probe, and the good box behind the same hub is found.
TEST(HostileBoxes, SilentBoxPortsNeverHoldTheOthers) {
    TcpServer silent(lo_addr(0x800), nullptr);  // accepts, never answers
    FullQueue full(lo_addr(0x801));             // never accepts
    TcpServer box(lo_addr(0x802), box_answers("0B1", "0000B0B0B0B1"));
    std::vector<std::string> devs;
    for (int i = 0; i < 20; ++i) devs.push_back(device_json("S" + std::to_string(i), "127.0.8.0", silent.port(), i));
    for (int i = 0; i < 20; ++i) devs.push_back(device_json("Q" + std::to_string(i), "127.0.8.1", full.port, i));
    devs.push_back(device_json("ZGOOD", "127.0.8.2", box.port(), 99));
    TcpServer hub(lo_addr(0x810), nullptr);
    hub.greet_with(device_list(devs));
    ASSERT_LT(device_list(devs).size(), hub_max_list);

    (void)ListSerialPort::get_instance();  // starts the process-wide listener
    const auto t_listen = Clock::now();
    while (hub_net_ports().size() < devs.size() && ms_since(t_listen) < 15000) {
        send_datagram(lo_addr(0x810), kHubPort, announcement("127.0.8.16", hub.port(), "bad"));
        wq_sleep_ms(200);
    }
    ASSERT_EQ(hub_net_ports().size(), devs.size());
    const auto t0 = Clock::now();
    auto found = update_all_devices("bad", false);
    const long long spent = ms_since(t0);
    ASSERT_EQ(found.count("netPort_ZGOOD"), 1u);
    EXPECT_EQ(found.at("netPort_ZGOOD").mac, 0xB0B0B0B1ull);
    // The pass budget, plus one probe (connect wait and reads), plus slack.
    EXPECT_LT(spent, 2000 + 1500 + 3000);
}

// Two listeners bound to one announcement port (as two programs would be)
// both hear a hub that announces to the broadcast address.
TEST(SharedAnnouncementPort, EveryListenerHearsABroadcastHub) {
    uint16_t port = 0;
    {
        Fd probe(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in a = sa(lo_addr(1), 0);
        ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        port = port_of(probe.get());
    }
    Victim first(64, port), second(64, port);
    ASSERT_EQ(first.port(), port);
    ASSERT_EQ(second.port(), port);
    TcpServer hub(lo_addr(0xD00), nullptr);
    hub.greet_with(device_list({device_json("SHARED", "127.0.0.1", 7000)}));
    auto t_last = Clock::now() - std::chrono::seconds(1);
    auto announce = [&] {
        if (ms_since(t_last) < 300) return;
        t_last = Clock::now();
        send_datagram(lo_addr(0xD00), port, announcement("127.0.13.0", hub.port(), "shared"), true);
    };
    ASSERT_TRUE(first.pump(
        [&] { return first.lists("netPort_SHARED") && second.lists("netPort_SHARED"); }, 10000, [&] {
            announce();
            second.listener->poll_once(0);
        }));
    EXPECT_EQ(hub.accepted(), 2);
}

#ifdef KRO_TOOL_PATH
// Two processes hear one hub: this one (its process-wide listener) and
// `kro list`, both bound to UDP 54366, while the hub announces to the
// loopback broadcast address. And `kro list --wait 3` returns in about
// 3 s although the hub lists ports that never answer.
TEST(HostileBoxes, KroListHearsAHubBesideThisProcessAndReturnsInTime) {
    TcpServer silent(lo_addr(0x900), nullptr);
    TcpServer box(lo_addr(0x902), box_answers("0B2", "0000B0B0B0B2"));
    std::vector<std::string> devs;
    for (int i = 0; i < 30; ++i) devs.push_back(device_json("T" + std::to_string(i), "127.0.9.0", silent.port(), i));
    devs.push_back(device_json("ZBOX", "127.0.9.2", box.port(), 99));
    TcpServer hub(lo_addr(0x910), nullptr);
    hub.greet_with(device_list(devs));
    (void)ListSerialPort::get_instance();

    std::atomic<bool> run{true};
    std::thread announcer([&] {
        while (run) {
            send_datagram(lo_addr(0x910), kHubPort, announcement("127.0.9.16", hub.port(), "both"), true);
            wq_sleep_ms(250);
        }
    });
    const auto t0 = Clock::now();
    const std::string cmd = std::string(KRO_TOOL_PATH) + " list --hub both --wait 3 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    const int status = ::pclose(f);
    const long long spent = ms_since(t0);
    // This process heard the same hub meanwhile.
    const auto hubs = hub_net_hubs();
    run = false;
    announcer.join();
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("both"), std::string::npos) << out;
    EXPECT_NE(out.find("0000B0B0B0B2"), std::string::npos) << out;
    EXPECT_NE(std::find(hubs.begin(), hubs.end(), "both"), hubs.end());
    // 3 s of listening, then one pass: its budget plus one probe, plus slack.
    EXPECT_LT(spent, 3000 + 2000 + 1500 + 3000);
}
#endif

// 249 hubs on addresses of their own accept every connection and never send
// a list, beside a simulated hub with one box: once the serving hub has
// delivered its list it keeps its place while the silent ones take each
// other's, so its box stays listed and it is never connected again. The
// attack runs until the crowd has taken the other 63 places twice over;
// a hub given up for the one that went longest without a list would have
// gone by then.
TEST(HostileHubs, ACrowdOfSilentHubsNeverPushesOutAServingHub) {
    Victim v(64);
    SilentCrowd silent(0x10001u, 249);  // 127.1.0.1 ...
    ASSERT_TRUE(silent.valid());
    kro_sim::HubSimConfig cfg = kro_sim::hub_sim_config("good", {101});
    cfg.ip = "127.0.2.1";
    cfg.announce_port = v.port();
    cfg.announce_interval_ms = 500;
    kro_sim::HubSim good(cfg);
    const std::string port = good.device(0).port_name();
    auto t_round = Clock::now() - std::chrono::seconds(1);
    auto announce = [&] {
        if (ms_since(t_round) < 300) return;
        t_round = Clock::now();
        silent.announce(v.port());
    };
    ASSERT_TRUE(v.pump([&] { return v.lists(port); }, 30000, announce));
    const int accepted_at_list = silent.accepted();
    const int turnover = 2 * 63;
    bool kept = true;
    v.pump([&] {
        kept = kept && v.lists(port);
        return !kept || silent.accepted() >= accepted_at_list + turnover;
    }, 90000, announce);
    EXPECT_TRUE(kept);
    EXPECT_GE(silent.accepted(), accepted_at_list + turnover);  // the places did change hands
    EXPECT_EQ(good.hub_connections_accepted(), 1);
    EXPECT_LE(v.listener->hub_connections(), 63u);
}

// A hub at another address announces the real hub's name and lists a box
// that answers with the real box's MAC (and whose port name sorts first).
// The real hub, there first, keeps the name: the other goes by its address
// (logged once), an enumeration of the name probes the real hub's boxes
// only, and the real box is registered where it is.
TEST(HostileHubs, ASecondHubUnderTheSameNameIsKeptApart) {
    kro_sim::HubSimConfig cfg = kro_sim::hub_sim_config("simhub", {101});
    cfg.ip = "127.0.3.1";
    cfg.announce_interval_ms = 300;
    kro_sim::HubSim real(cfg);
    const std::string real_port = real.device(0).port_name();
    (void)ListSerialPort::get_instance();
    auto port_names = [](const std::vector<PortInfoAb>& ports) {
        std::vector<std::string> out;
        for (const PortInfoAb& p : ports) out.push_back(p.port);
        return out;
    };
    const auto t0 = Clock::now();
    while (port_names(hub_net_ports("simhub")) != std::vector<std::string>{real_port} && ms_since(t0) < 10000)
        wq_sleep_ms(50);
    ASSERT_EQ(port_names(hub_net_ports("simhub")), std::vector<std::string>{real_port});

    LogCapture cap;
    TcpServer fake_box(lo_addr(0x342), box_answers("0FA", real.device(0).box_mac()));  // 127.0.3.66
    TcpServer fake(lo_addr(0x342), nullptr);
    fake.greet_with(device_list({device_json("0FAKE", "127.0.3.66", fake_box.port())}));
    const auto t1 = Clock::now();
    while (hub_net_ports("127.0.3.66").empty() && ms_since(t1) < 10000) {
        send_datagram(lo_addr(0x342), kHubPort, announcement("127.0.3.66", fake.port(), "simhub"));
        wq_sleep_ms(200);
    }
    EXPECT_EQ(port_names(hub_net_ports("127.0.3.66")), std::vector<std::string>{"netPort_0FAKE"});
    std::vector<std::string> hubs = hub_net_hubs();
    std::sort(hubs.begin(), hubs.end());
    EXPECT_EQ(hubs, (std::vector<std::string>{"127.0.3.66", "simhub"}));

    const auto found = update_all_devices("simhub", false);
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(found.count(real_port), 1u);
    DeviceInfo info;
    ASSERT_TRUE(DeviceTables::get().find(real.device(0).box_mac_value(), &info));
    EXPECT_EQ(info.port, real_port);
    EXPECT_EQ(cap.count({"hub name simhub is held by another hub; 127.0.3.66 goes by its address"}), 1u);
}

// Consumers that name a destination no one program can own (the loopback
// network's own and broadcast addresses) or a port that is not a whole
// number 1..65535 are never answered, and the consumer already registered
// keeps the pipe.
TEST(HostileConsumers, OnlyAUsableLoopbackDestinationIsTaken) {
    Victim v(64);
    Fd consumer(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in me = sa(lo_addr(1), 0);
    ASSERT_EQ(::bind(consumer.get(), reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    const std::string cport = std::to_string(port_of(consumer.get()));
    auto announce = [&](const std::string& ip, const std::string& port) {
        send_datagram(lo_addr(1), v.port(), "MRWQKROSDKSOCK{\"ip\":\"" + ip + "\",\"port\":" + port + "}" + kEnd);
    };
    auto replied = [&] {
        pollfd p{consumer.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
        char buf[64];
        return ::recv(consumer.get(), buf, sizeof buf, 0) == 18;
    };
    announce("127.0.0.1", cport);
    ASSERT_TRUE(v.pump(replied, 5000));
    const std::string registered = v.pipe->current_consumer();
    ASSERT_EQ(registered, "127.0.0.1:" + cport);

    const struct {
        const char* ip;
        std::string port;
    } refused[] = {
        {"127.0.0.0", cport}, {"127.255.255.255", cport}, {"127.0.0.1", "1.5"},     {"127.0.0.1", "-1"},
        {"127.0.0.1", "70000"}, {"127.0.0.1", "\"x\""},  {"127.0.0.1", "65535.5"}, {"127.0.0.1", "0"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.ip) + " port " + c.port);
        announce(c.ip, c.port);
        EXPECT_FALSE(v.pump(replied, 300));
        EXPECT_EQ(v.pipe->current_consumer(), registered);
    }
    // The edge of the usable range is taken.
    announce("127.255.255.254", cport);
    EXPECT_TRUE(v.pump([&] { return v.pipe->current_consumer() == "127.255.255.254:" + cport; }, 5000));
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!own_netns())
        std::fprintf(stderr, "hostile discovery: no network namespace of its own (not root); sharing UDP 54366\n");
    return RUN_ALL_TESTS();
}

// A box that answered on one port moments ago keeps it against a second port
// answering with its MAC while both are listed; once its first port has left
// the listing (the box was plugged into another port or hub slot), the new
// port takes it at once.
TEST(HostileBoxes, AMovedBoxIsTakenOnItsNewPortOnceTheOldOneIsGone) {
    LogCapture cap;
    const std::string reply = "AT OK\r\nbox_info:{\"boxId\":\"0XY\",\"boxMac\":\"0000C0FFEE77\"}\r\n";
    PortInfoAb first;
    first.port = "netPort_FIRST";
    first.hub_name = "hub";
    PortInfoAb second = first;
    second.port = "netPort_SECOND";
    KroDevice dev{};
    ASSERT_TRUE(register_box(first, reply, &dev));

    const std::set<std::string> both = {first.port, second.port};
    ASSERT_TRUE(register_box(second, reply, &dev, &both));
    DeviceInfo found;
    ASSERT_TRUE(DeviceTables::get().find(0xC0FFEE77ull, &found));
    EXPECT_EQ(found.port, "netPort_FIRST");

    const std::set<std::string> moved = {second.port};
    ASSERT_TRUE(register_box(second, reply, &dev, &moved));
    ASSERT_TRUE(DeviceTables::get().find(0xC0FFEE77ull, &found));
    EXPECT_EQ(found.port, "netPort_SECOND");
}
