#include "discovery.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "claim_file.h"
#include "data_trans.h"
#include "device_tables.h"
#include "hub_registry.h"
#include "kro_process.h"
#include "mac_registry.h"
#include "pass_notes.h"
#include "port_listing.h"
#include "serial_ab.h"
#include "serial_errors.h"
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

// What one port said to a probe: the reply text collected before any
// failure, or that another program holds it (and nothing was sent).
struct ProbeOutcome {
    std::string reply;
    bool busy = false;
    PortBusyException::Holder holder;
};

ProbeOutcome probe_port(const std::string& port) {
    ProbeOutcome out;
    std::string& reply = out.reply;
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
    } catch (const PortBusyException& e) {
        // Not a failure: the pass lists who holds it. This pass's own probe
        // of the same endpoint under another name answers for it instead.
        out.busy = !(e.holder().probing && e.holder().pid == claim_process_id());
        out.holder = e.holder();
    } catch (const std::exception& e) {
        const long long now = static_cast<long long>(get_cur_time_ms_stamp());
        wq_log_out("(%lld) %s: try warning %s\n\n", now, "update_all_devices", port.c_str());
        wq_log_out("(%lld) %s: %d %s\n\n", now, "update_all_devices", 89, e.what());
    }
    return out;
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

namespace {

// A port's answer as box `mac`: its texts and description (none when the
// port's holder named the box).
struct BoxAnswer {
    KroMac mac = 0;
    std::string mac_text;
    std::string id;
    JsonDoc json;
};

bool parse_answer(const std::string& reply, BoxAnswer* out) {
    AtProbeInfo found;
    if (!at_probe_box_info(reply, &found)) return false;
    uint64_t mac = 0;
    if (!charsHex2int(&mac, found.box_mac.c_str(), static_cast<int32_t>(found.box_mac.size())) || mac == 0)
        return false;
    JsonDoc doc(cJSON_ParseWithLength(found.json.data(), found.json.size()));
    if (doc.get() == nullptr) return false;
    out->mac = mac;
    out->mac_text = found.box_mac;
    out->id = box_id_for_registry(found.box_id);
    out->json = std::move(doc);
    return true;
}

std::string mac_hex(KroMac mac) {
    char text[17];
    std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(mac));
    return text;
}

// The box a port another program holds is held for: as its holder names it,
// else as this process last saw it there. False when neither knows.
bool held_box(const PortInfoAb& info, const PortBusyException::Holder& holder, BoxAnswer* out) {
    uint64_t mac = 0;
    if (!holder.box_mac.empty() &&
        charsHex2int(&mac, holder.box_mac.c_str(), static_cast<int32_t>(holder.box_mac.size())) && mac != 0) {
        out->mac = mac;
        out->mac_text = holder.box_mac;
        out->id = holder.box_id;
        return true;
    }
    DeviceInfo seen;
    if (!DeviceTables::get().box_on_port(info.port, &seen)) return false;
    out->mac = seen.dev.mac;
    out->mac_text = seen.mac_text;
    out->id = seen.id;
    return out->mac != 0;
}

// Records the box on the port it answered on: its texts first (once a box
// can be found, its texts are known), then its record.
void record_box(const PortInfoAb& info, BoxAnswer&& a) {
    KroProcess::get().macs().put(a.mac, a.mac_text, a.id);
    DeviceInfo entry;
    entry.mac_text = std::move(a.mac_text);
    entry.id = std::move(a.id);
    entry.json = std::move(a.json);
    entry.port = info.port;
    entry.dev = device_for(info, a.mac);
    DeviceTables::get().store(a.mac, std::move(entry));
}

}  // namespace

bool register_box(const PortInfoAb& info, const std::string& reply, KroDevice* out,
                  const std::set<std::string>* listed) {
    BoxAnswer a;
    if (!parse_answer(reply, &a)) return false;
    *out = device_for(info, a.mac);
    // A box answering with a MAC that another live port already answers
    // for is listed, but never takes the first one's place.
    if (!DeviceTables::get().accepts(a.mac, info.port, listed)) return true;
    record_box(info, std::move(a));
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
    std::vector<ProbeOutcome> outcomes(ports.size());
    std::vector<char> probed(ports.size(), 0);
    std::atomic<size_t> next{0};
    const int64_t give_up_at = get_cur_time_ms() + kDiscoveryPassBudgetMs;
    auto worker = [&]() {
        for (;;) {
            const size_t k = next.fetch_add(1);
            if (k >= order.size() || get_cur_time_ms() >= give_up_at) return;
            outcomes[order[k]] = probe_port(ports[order[k]].port);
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

    // Every port listed now, not only those of this pass: a pass over one
    // hub must not take a box from a port of another hub that still has it.
    std::set<std::string> listed;
    for (const PortInfoAb& p : ports) listed.insert(p.port);
    if (!is_all) {
        for (const PortInfoAb& p : hub_net_ports()) listed.insert(p.port);
        if (hub_name != kLocalPortsSelector)
            for (const PortInfoAb& p : list_local_ports()) listed.insert(p.port);
    }
    PassNotes notes;
    size_t skipped = 0;
    // Every port that answered as a box (or is held for one), by MAC, in
    // listing order; then each MAC goes to the port that has its trust.
    struct Answered {
        size_t port;  // index into ports
        bool held_elsewhere;
        BoxAnswer answer;
    };
    std::vector<KroMac> macs;
    std::map<KroMac, std::vector<Answered>> answers;
    for (size_t i : todo) {
        if (!probed[i]) {
            ++skipped;
            continue;
        }
        BoxAnswer a;
        const ProbeOutcome& o = outcomes[i];
        if (o.busy) {
            if (!held_box(ports[i], o.holder, &a)) {
                notes.held_unknown(ports[i].port, o.holder.detail);
                continue;
            }
            notes.held(a.mac_text, ports[i].port, o.holder.detail);
        } else if (!parse_answer(o.reply, &a)) {
            continue;
        }
        const KroMac mac = a.mac;
        if (answers.count(mac) == 0) macs.push_back(mac);
        answers[mac].push_back(Answered{i, o.busy, std::move(a)});
    }
    for (KroMac mac : macs) {
        std::vector<Answered>& list = answers[mac];
        std::vector<BoxClaimant> claimants;
        for (const Answered& e : list) {
            result[ports[e.port].port] = device_for(ports[e.port], mac);
            claimants.push_back(BoxClaimant{ports[e.port].port, e.held_elsewhere});
        }
        std::string kept;
        const int chosen = DeviceTables::get().settle(mac, claimants, &listed, &kept);
        if (chosen >= 0) {
            Answered& e = list[static_cast<size_t>(chosen)];
            kept = ports[e.port].port;
            // A held port tells no description: the one seen there before stays.
            if (e.answer.json.get() != nullptr || !DeviceTables::get().refresh(mac, kept))
                record_box(ports[e.port], std::move(e.answer));
        } else if (kept.empty()) {
            // Known by its texts, so that the conflict can be shown.
            KroProcess::get().macs().put(mac, list.front().answer.mac_text, list.front().answer.id);
        }
        for (size_t k = 0; k < list.size(); ++k) {
            if (static_cast<int>(k) == chosen) continue;
            const BoxAnswer& a = list[k].answer;
            notes.conflict(a.mac_text.empty() ? mac_hex(mac) : a.mac_text, ports[list[k].port].port, kept);
        }
    }
    notes.log();
    if (skipped > 0)
        wq_log_out("(%lld) %s: %zu ports not probed within %lld ms\n\n",
                   static_cast<long long>(get_cur_time_ms_stamp()), "update_all_devices", skipped,
                   static_cast<long long>(kDiscoveryPassBudgetMs));
    return result;
}
