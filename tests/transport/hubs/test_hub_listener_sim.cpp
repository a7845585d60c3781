// The library's own hub listener (the process-wide one on UDP 54366) against
// the simulated hub: ports listed under the hub's name, boxes found by
// enumeration, reached through the network channel and acquired through a
// handle, and the hub's faults as the library sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "KroSDK.h"
#include "hub_registry.h"
#include "hub_sim.h"
#include "net_loopback.h"
#include "port_listing.h"
#include "serial_ab.h"

using kro_sim::HubSim;
using netpeer::eventually;

namespace {

// Another program may hold UDP 54366 for a while; the listener retries its
// bind every 5 s, so the first sighting may take that long.
constexpr int kFirstSightingMs = 60000;
constexpr int kChangeMs = 10000;

bool has_hub(const std::string& name) {
    const auto hubs = hub_net_hubs();
    return std::find(hubs.begin(), hubs.end(), name) != hubs.end();
}

std::vector<std::string> port_names(const std::string& hub) {
    std::vector<std::string> out;
    for (const auto& p : ListSerialPort::get_instance().list_ports(hub)) out.push_back(p.port);
    return out;
}

kro_sim::HubSimConfig fast_hub(const std::string& name, const std::vector<int>& heads, int first_index) {
    kro_sim::HubSimConfig cfg = kro_sim::hub_sim_config(name, heads, first_index);
    cfg.announce_interval_ms = 200;
    return cfg;
}

KroName hub_name(const std::string& s) {
    KroName n{};
    std::strncpy(n.str, s.c_str(), sizeof n.str - 1);
    return n;
}

// Data blocks seen by the data callback.
struct Blocks {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int64_t, std::vector<int32_t>>> eeg;  // pkg id, samples

    static Blocks& get() {
        static Blocks b;
        return b;
    }
    static void on_data(KroHandle*, KroNotifyData* d) {
        Blocks& b = get();
        {
            std::lock_guard<std::mutex> lk(b.mu);
            b.eeg.emplace_back(d->pkg_id, std::vector<int32_t>(d->eeg, d->eeg + d->eeg_count * d->eeg_ch_count));
        }
        b.cv.notify_all();
    }
    bool wait(size_t n, int timeout_ms) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return eeg.size() >= n; });
    }
    size_t size() {
        std::lock_guard<std::mutex> lk(mu);
        return eeg.size();
    }
};

}  // namespace

TEST(SimHubListener, ListsTheHubsPortsAndFollowsItsFaults) {
    ListSerialPort& lister = ListSerialPort::get_instance();  // starts the listener
    {
        HubSim hub(fast_hub("simhub-l", {101, 102}, 32));
        const std::vector<std::string> both = {hub.device(0).port_name(), hub.device(1).port_name()};
        ASSERT_TRUE(eventually([&] { return port_names("simhub-l") == both; }, kFirstSightingMs));
        EXPECT_TRUE(has_hub("simhub-l"));
        const auto ports = lister.list_ports("simhub-l");
        for (size_t i = 0; i < ports.size(); ++i) {
            EXPECT_EQ(ports[i].hardware_id, "VID_303a&PID_4001_" + hub.device(i).device_id());
            EXPECT_EQ(ports[i].hub_name, "simhub-l");
            EXPECT_EQ(ports[i].slot_id, static_cast<int32_t>(i) + 1);
        }
        const auto all = lister.list_ports();
        EXPECT_NE(std::find_if(all.begin(), all.end(), [&](const PortInfoAb& p) { return p.port == both[1]; }),
                  all.end());

        // The network channel reaches the box's endpoint.
        {
            SerialAb ch(both[0]);
            ASSERT_TRUE(hub.device(0).wait_connected(true, kChangeMs));
            ch.write("AT+box_info?\r\n");
            std::string reply;
            for (int i = 0; i < 200 && reply.find("}\r\n") == std::string::npos; ++i) reply += ch.read(1024);
            EXPECT_NE(reply.find("box_info:" + hub.device(0).box_info_json()), std::string::npos) << reply;
            EXPECT_EQ(hub.device(0).commands(), std::vector<std::string>{"AT+box_info?\r\n"});
        }

        // An unplugged box leaves the listing; the hub stays.
        hub.unplug_device(1);
        EXPECT_TRUE(eventually([&] { return port_names("simhub-l") == std::vector<std::string>{both[0]}; },
                               kChangeMs));
        EXPECT_TRUE(has_hub("simhub-l"));

        // A silent hub that drops its connections disappears with its ports ...
        hub.set_announcing(false);
        hub.drop_hub_connections();
        EXPECT_TRUE(eventually([] { return !has_hub("simhub-l"); }, kChangeMs));
        EXPECT_TRUE(port_names("simhub-l").empty());
        // ... and comes back with its next announcement.
        hub.plug_device(1);
        hub.set_announcing(true);
        EXPECT_TRUE(eventually([&] { return port_names("simhub-l") == both; }, kChangeMs));
    }
    // Gone for good once the hub stops.
    EXPECT_TRUE(eventually([] { return !has_hub("simhub-l"); }, kChangeMs));
    EXPECT_TRUE(port_names("simhub-l").empty());
}

TEST(SimHubListener, EnumeratesAndAcquiresThroughTheHub) {
    ListSerialPort::get_instance();
    {
        HubSim hub(fast_hub("simhub-e", {102, 101}, 48));
        auto& box = hub.device(1);
        ASSERT_TRUE(eventually([] { return port_names("simhub-e").size() == 2; }, kFirstSightingMs));

        std::vector<KroDevice> found;
        for (const KroDevice* d = kro_sdk_enum_in_hub(hub_name("simhub-e")); d != nullptr && d->mac != 0; ++d)
            found.push_back(*d);
        ASSERT_EQ(found.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(found[i].mac, hub.device(i).box_mac_value());
            EXPECT_EQ(found[i].slot, static_cast<int32_t>(i) + 1);
            EXPECT_STREQ(found[i].hub_name.str, "simhub-e");
        }

        KroHandle* h = kro_sdk_connect(box.box_mac_value(), nullptr);
        ASSERT_NE(h, nullptr);
        kro_sdk_register_data_notify(h, &Blocks::on_data);
        ASSERT_EQ(kro_sdk_start_acq(h), e_kro_sdk_ok);
        ASSERT_TRUE(Blocks::get().wait(5, kChangeMs));
        {
            std::lock_guard<std::mutex> lk(Blocks::get().mu);
            const kro_sim::HeadShape s = box.shape();
            for (const auto& b : Blocks::get().eeg) {
                ASSERT_EQ(b.second.size(), static_cast<size_t>(s.eeg_channels * s.eeg_per_pkg));
                for (int i = 0; i < s.eeg_per_pkg; ++i)
                    for (int c = 0; c < s.eeg_channels; ++c)
                        ASSERT_EQ(b.second[static_cast<size_t>(i * s.eeg_channels + c)],
                                  box.expected_eeg(b.first, i, c));
            }
        }

        // The device connection drops: the handle connects again and the
        // data goes on.
        hub.drop_device_connection(1);
        ASSERT_TRUE(eventually([&] { return box.connections_accepted() >= 2; }, kChangeMs));
        const size_t before = Blocks::get().size();
        EXPECT_TRUE(Blocks::get().wait(before + 5, kChangeMs));

        const size_t stops = box.count_command("AT+stop_acq\r\n");
        kro_sdk_disconnect(h);
        EXPECT_TRUE(box.wait_command("AT+stop_acq\r\n", kChangeMs, stops + 1)) << "teardown stops the box";
        EXPECT_TRUE(hub.device(0).commands().size() <= 2u) << "only the discovery probe reached box 0";
    }
    EXPECT_TRUE(eventually([] { return !has_hub("simhub-e"); }, kChangeMs));
}
