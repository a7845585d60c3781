#include "discovery.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "data_trans.h"
#include "device_tables.h"
#include "kro_process.h"
#include "mac_registry.h"
#include "port_listing.h"
#include "serial_ab.h"
#include "text_cmd.h"
#include "usb_ids.h"
#include "wq_log.h"
#include "wq_time.h"

namespace {

// The box answers within these waits; a streaming box needs the longer drain.
constexpr uint32_t kAfterStopMs = 15;
constexpr size_t kStopReplyBytes = 1000;
constexpr size_t kStreamingReplyBytes = 100;
constexpr uint32_t kDrainWaitMs = 100;
constexpr size_t kDrainBytes = 2000;
constexpr uint32_t kAfterInfoMs = 25;
constexpr size_t kInfoReplyBytes = 1024;
constexpr uint32_t kProbeReadTimeoutMs = 30;
// Ports probed at once. A probe ends by itself within about a second (the
// connect and read time-outs), so one port that accepts and never answers
// holds only its own probe.
constexpr size_t kMaxParallelProbes = 16;
// No probe starts later than this into a pass: with more bad ports than
// probes at once, a pass still ends within this plus one probe.
constexpr int64_t kDiscoveryPassBudgetMs = 2000;

// Talks to one port; returns the reply text collected before any failure.
std::string probe_port(const std::string& port) {
    std::string reply;
    try {
        SerialAb serial(port);  // closed again when it goes out of scope
        serial.setTimeout(Timeout::simpleTimeout(kProbeReadTimeoutMs));
        serial.write(kAtStopAcq);
        wq_sleep_ms(kAfterStopMs);
        reply = serial.read(kStopReplyBytes);
        if (reply.size() > kStreamingReplyBytes) {
            wq_sleep_ms(kDrainWaitMs);
            (void)serial.read(kDrainBytes);
        }
        serial.write(kAtBoxInfo);
        wq_sleep_ms(kAfterInfoMs);
        reply = serial.read(kInfoReplyBytes);
        if (reply.empty()) {
            serial.write(kAtUsbReinit);
        }
    } catch (const std::exception& e) {
        const long long now = static_cast<long long>(get_cur_time_ms_stamp());
        wq_log_out("(%lld) %s: try warning %s\n\n", now, "update_all_devices", port.c_str());
        wq_log_out("(%lld) %s: %d %s\n\n", now, "update_all_devices", 89, e.what());
    }
    return reply;
}

KroDevice device_for(const PortInfoAb& info, KroMac mac) {
    KroDevice dev{};
    dev.slot = info.slot_id;
    dev.mac = mac;
    size_t n = std::min(info.hub_name.size(), sizeof dev.hub_name.str - 1);
    std::memcpy(dev.hub_name.str, info.hub_name.data(), n);
    dev.hub_name.str[n] = '\0';
    return dev;
}

}  // namespace

bool register_box(const PortInfoAb& info, const std::string& reply, KroDevice* out,
                  const std::set<std::string>* listed) {
    AtProbeInfo found;
    if (!at_probe_box_info(reply, &found)) {
        return false;
    }
    uint64_t mac = 0;
    if (!charsHex2int(&mac, found.box_mac.c_str(), static_cast<int32_t>(found.box_mac.size())) ||
        mac == 0) {
        return false;
    }
    JsonDoc doc(cJSON_ParseWithLength(found.json.data(), found.json.size()));
    if (doc.get() == nullptr) {
        return false;
    }
    const KroDevice dev = device_for(info, mac);
    *out = dev;
    // A box answering with a MAC that another live port already answers
    // for is listed, but never takes the first one's place.
    if (!DeviceTables::get().accepts(mac, info.port, listed)) return true;
    // The MAC texts first: once a box can be found, its texts are known.
    const std::string id = box_id_for_registry(found.box_id);
    KroProcess::get().macs().put(mac, found.box_mac, id);
    DeviceInfo entry;
    entry.mac_text = found.box_mac;
    entry.id = id;
    entry.json = std::move(doc);
    entry.port = info.port;
    entry.dev = dev;
    DeviceTables::get().store(mac, std::move(entry));
    return true;
}

std::string box_id_for_registry(const std::string& box_id) {
    if (box_id.compare(0, 2, "04") == 0) {
        return "21" + box_id.substr(2);
    }
    return box_id;
}

namespace {

// The order probes start in: one port of each hub (and of the local ports)
// in turn, so that a hub listing many bad ports never holds the others back.
std::vector<size_t> fair_order(const std::vector<PortInfoAb>& ports, const std::vector<size_t>& todo) {
    std::vector<std::string> hubs;
    std::map<std::string, std::vector<size_t>> by_hub;
    for (size_t i : todo) {
        auto& v = by_hub[ports[i].hub_name];
        if (v.empty()) hubs.push_back(ports[i].hub_name);
        v.push_back(i);
    }
    std::vector<size_t> order;
    order.reserve(todo.size());
    for (size_t round = 0; order.size() < todo.size(); ++round)
        for (const std::string& h : hubs)
            if (round < by_hub[h].size()) order.push_back(by_hub[h][round]);
    return order;
}

}  // namespace

std::map<std::string, KroDevice> update_all_devices(std::string hub_name, bool is_all) {
    // One pass at a time: two passes would open the same port twice and mix
    // their probes' bytes, so a second caller waits and then probes afresh.
    static std::mutex pass_lock;
    std::lock_guard<std::mutex> pass(pass_lock);
    // A local-only pass does not touch the listing singleton, whose creation
    // starts the hub listener.
    const std::vector<PortInfoAb> ports =
        is_all ? ListSerialPort::get_instance().list_ports()
               : (hub_name == kLocalPortsSelector ? list_local_ports()
                                                  : ListSerialPort::get_instance().list_ports(hub_name));
    std::map<std::string, KroDevice> result;
    std::vector<size_t> todo;
    for (size_t i = 0; i < ports.size(); ++i) {
        const PortInfoAb& info = ports[i];
        if (!is_box_hardware_id(info.hardware_id)) {
            continue;
        }
        KroDevice held{};
        if (DeviceTables::get().find_held(info.port, &held)) {
            result[info.port] = held;
            continue;
        }
        todo.push_back(i);
    }

    // Probes run side by side; their replies are registered afterwards in
    // listing order, so the outcome does not depend on which answered first.
    const std::vector<size_t> order = fair_order(ports, todo);
    std::vector<std::string> replies(ports.size());
    std::vector<char> probed(ports.size(), 0);
    std::atomic<size_t> next{0};
    const int64_t give_up_at = get_cur_time_ms() + kDiscoveryPassBudgetMs;
    auto worker = [&]() {
        for (;;) {
            const size_t k = next.fetch_add(1);
            if (k >= order.size() || get_cur_time_ms() >= give_up_at) return;
            replies[order[k]] = probe_port(ports[order[k]].port);
            probed[order[k]] = 1;
        }
    };
    const size_t n_threads = std::min(kMaxParallelProbes, order.size());
    std::vector<std::thread> threads;
    try {
        for (size_t t = 1; t < n_threads; ++t) threads.emplace_back(worker);
    } catch (const std::system_error& e) {
        // Fewer helpers only make the pass slower.
        wq_log_out("(%lld) %s: %s\n\n", static_cast<long long>(get_cur_time_ms_stamp()), "update_all_devices",
                   e.what());
    }
    if (!order.empty()) worker();
    for (std::thread& t : threads) t.join();

    std::set<std::string> listed;
    for (const PortInfoAb& p : ports) listed.insert(p.port);
    size_t skipped = 0;
    for (size_t i : todo) {
        if (!probed[i]) {
            ++skipped;
            continue;
        }
        KroDevice dev{};
        if (register_box(ports[i], replies[i], &dev, &listed)) {
            result[ports[i].port] = dev;
        }
    }
    if (skipped > 0)
        wq_log_out("(%lld) %s: %zu ports not probed within %lld ms\n\n",
                   static_cast<long long>(get_cur_time_ms_stamp()), "update_all_devices", skipped,
                   static_cast<long long>(kDiscoveryPassBudgetMs));
    return result;
}
