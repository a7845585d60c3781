// Impostors: a fake hub whose box answers with a real box's MAC. No box can
// prove who it is, so the library trusts the first port that answered for a
// MAC while that port still answers; a second claimant is listed, logged as
// a conflict and never opened; and when two ports new to the process answer
// as one box at once, neither is opened until only one is left. The program
// moves into a network namespace of its own when allowed (root), so it may
// use UDP 54366 and any loopback address.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "KroSDK.h"
#include "hostile_peers.h"
#include "hub_registry.h"
#include "hub_sim.h"
#include "log_capture.h"
#include "sim_presets.h"

using namespace hostile;

namespace {

// A hub on 127.0.10.<n> listing one device "AAAA" (its port name sorts
// before the real hub's), whose endpoint answers the probe as box `mac`.
// Every byte sent to the box is kept.
struct FakeHub {
    std::mutex mu;
    std::string received;
    TcpServer box;
    TcpServer hub;
    std::string name;
    uint32_t addr;
    std::atomic<bool> announcing{true};
    std::thread announcer;
    FakeHub(uint32_t n, const std::string& hub_name, const std::string& mac)
        : box(lo_addr(0xA0000 + n * 2 + 1),
              [this, mac, answer = box_answers("0FAKE", mac)](const std::string& in) {
                  {
                      std::lock_guard<std::mutex> lk(mu);
                      received += in;
                  }
                  return answer(in);
              }),
          hub(lo_addr(0xA0000 + n * 2), nullptr),
          name(hub_name),
          addr(lo_addr(0xA0000 + n * 2)) {
        hub.greet_with(device_list({device_json("AAAA" + std::to_string(n), addr_text(lo_addr(0xA0000 + n * 2 + 1)),
                                                box.port())}));
        announcer = std::thread([this] {
            while (announcing) {
                send_datagram(addr, kHubPort, announcement(addr_text(addr), hub.port(), name), true);
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
    }
    ~FakeHub() { stop(); }
    void stop() {
        announcing = false;
        if (announcer.joinable()) announcer.join();
    }
    bool got(const std::string& what) {
        std::lock_guard<std::mutex> lk(mu);
        return received.find(what) != std::string::npos;
    }
};

// Listings (each a discovery pass) until `n` ports answer as `mac`.
bool listed_times(KroMac mac, size_t n, int timeout_ms) {
    const auto t0 = Clock::now();
    while (ms_since(t0) < timeout_ms) {
        size_t k = 0;
        for (const KroDevice* d = kro_sdk_enum_device(); d->mac != 0; ++d) k += d->mac == mac;
        if (k == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

KroMac mac_of(const std::string& text) { return std::stoull(text, nullptr, 16); }

// Whether the simulated box got a handle's first command within timeout_ms
// (a probe never sends it).
bool got_a_handle(const kro_sim::HubDevice& box, int timeout_ms) {
    const auto t0 = Clock::now();
    while (ms_since(t0) < timeout_ms) {
        if (box.received_bytes().find("AT+sync_time=") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

// The real box is known first, then an impostor appears, with another hub
// name or with the real hub's: the impostor is listed and logged as a
// conflict, and connecting opens the real box; the impostor is never sent a
// handle's command.
TEST(Impostors, TheBoxKnownFirstKeepsItsMac) {
    struct Case {
        int index;
        const char* fake_hub_name;
    } cases[] = {{0x30, "evil"}, {0x31, "lab"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fake_hub_name);
        kro_sim::HubSim real(kro_sim::hub_sim_config("lab", {102}, c.index));
        const std::string mac_text = real.device(0).config().box_mac;
        const KroMac mac = mac_of(mac_text);
        ASSERT_TRUE(listed_times(mac, 1, 15000));

        FakeHub fake(static_cast<uint32_t>(c.index), c.fake_hub_name, mac_text);
        LogCapture log;
        ASSERT_TRUE(listed_times(mac, 2, 15000)) << "the impostor is listed beside the box";
        EXPECT_GT(log.count({"box " + mac_text + " conflict: answered on netPort_AAAA",
                             ", kept on " + real.device(0).port_name()}),
                  0u);
        // A pass over the impostor's hub alone does not hand it the box
        // either: the real port is still listed, by its own hub.
        KroName only{};
        std::snprintf(only.str, sizeof only.str, "%s", c.fake_hub_name);
        size_t seen = 0;
        for (const KroDevice* d = kro_sdk_enum_in_hub(only); d->mac != 0; ++d) seen += d->mac == mac;
        EXPECT_GE(seen, 1u);
        KroHandle* h = kro_sdk_connect(mac, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(got_a_handle(real.device(0), 3000));
        kro_sdk_disconnect(h);
        EXPECT_FALSE(fake.got("AT+sync_time=")) << "the impostor got a handle";
    }
}

// Both answer for the first time in one pass, whatever the order their port
// names sort in: neither is opened, the conflict is logged, and once the
// impostor is gone the real box is opened.
TEST(Impostors, TwoNewPortsForOneMacOpenNeitherUntilOneIsGone) {
    (void)kro_sdk_enum_hub();  // hears hubs, probes nothing
    auto fake = std::make_unique<FakeHub>(0x40, "lab", "A1B2C3D4E540");
    kro_sim::HubSim real(kro_sim::hub_sim_config("lab", {102}, 0x40));
    const std::string mac_text = real.device(0).config().box_mac;
    ASSERT_EQ(mac_text, "A1B2C3D4E540");
    const KroMac mac = mac_of(mac_text);
    // Both hubs' ports are there before the first pass meets either.
    const auto t0 = Clock::now();
    auto both_heard = [&] {
        int n = 0;
        for (const PortInfoAb& p : hub_net_ports())
            n += p.port == "netPort_AAAA64" || p.port == real.device(0).port_name();
        return n == 2;
    };
    while (!both_heard() && ms_since(t0) < 15000) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(both_heard());
    LogCapture log;
    ASSERT_TRUE(listed_times(mac, 2, 15000));
    EXPECT_GT(log.count({"box " + mac_text + " conflict: answered on ", "none used until only one answers"}), 0u);
    EXPECT_EQ(kro_sdk_connect(mac, nullptr), nullptr);
    EXPECT_GT(log.count({"kro_sdk_connect: box " + mac_text + " conflict: "}), 0u);
    EXPECT_FALSE(fake->got("AT+sync_time="));
#ifdef KRO_TOOL_PATH
    // `kro list`, a program of its own that meets both for the first time,
    // marks the box and names both ports.
    FILE* f = ::popen((std::string(KRO_TOOL_PATH) + " list --wait 3 2>&1").c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string listing;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) listing += buf;
    EXPECT_EQ(WEXITSTATUS(::pclose(f)), 0) << listing;
    size_t marked = 0;
    for (size_t p = listing.find(mac_text); p != std::string::npos; p = listing.find(mac_text, p + 1)) {
        const size_t eol = listing.find('\n', p);
        marked += listing.substr(p, eol - p).find("conflict (see below)") != std::string::npos;
    }
    EXPECT_EQ(marked, 2u) << "both ports' rows are marked\n" << listing;
    EXPECT_NE(listing.find("More than one port answers as box " + mac_text), std::string::npos) << listing;
    EXPECT_NE(listing.find("answered on netPort_AAAA64, none used until only one answers"), std::string::npos)
        << listing;
    EXPECT_NE(listing.find("answered on " + real.device(0).port_name() + ", none used"), std::string::npos)
        << listing;
#endif

    fake.reset();  // the impostor's hub and box go away
    ASSERT_TRUE(listed_times(mac, 1, 30000));
    KroHandle* h = kro_sdk_connect(mac, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(got_a_handle(real.device(0), 3000));
    kro_sdk_disconnect(h);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!own_netns())
        std::fprintf(stderr, "impostors: no network namespace of its own (not root); sharing UDP 54366\n");
    return RUN_ALL_TESTS();
}
