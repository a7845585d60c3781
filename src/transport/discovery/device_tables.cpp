#include "device_tables.h"

#include <new>
#include <set>
#include <vector>

#include "mac_registry.h"
#include "wq_log.h"
#include "wq_time.h"

DeviceInfo DeviceTables::copy_of(const DeviceInfo& info) {
    DeviceInfo out;
    if (info.json.get() != nullptr) {
        out.json = JsonDoc(cJSON_Duplicate(info.json, true));
        if (out.json.get() == nullptr) throw std::bad_alloc();
    }
    out.port = info.port;
    out.dev = info.dev;
    out.mac_text = info.mac_text;
    out.id = info.id;
    out.seen_ms = info.seen_ms;
    out.conflict = info.conflict;
    return out;
}

bool DeviceTables::keeps_trust(const DeviceInfo& rec, const std::set<std::string>* listed) const {
    if (rec.port.empty()) return false;  // a conflict: nobody has the trust
    if (m_held.count(rec.port) != 0) return true;
    if (listed != nullptr && listed->count(rec.port) == 0) return false;
    return get_cur_time_ms() - rec.seen_ms < kBoxPortHoldMs;
}

bool DeviceTables::accepts(KroMac mac, const std::string& port, const std::set<std::string>* listed) {
    std::string kept;
    if (settle(mac, {BoxClaimant{port, false}}, listed, &kept) >= 0) return true;
    WQ_LOG("box %llX answered on %s is kept on %s\n\n", static_cast<unsigned long long>(mac), port.c_str(),
           kept.c_str());
    return false;
}

int DeviceTables::settle(KroMac mac, const std::vector<BoxClaimant>& claimants, const std::set<std::string>* listed,
                         std::string* kept) {
    kept->clear();
    if (claimants.empty()) return -1;
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_info.find(mac);
    if (it != m_info.end()) {
        for (size_t k = 0; k < claimants.size(); ++k)
            if (claimants[k].port == it->second.port) return static_cast<int>(k);
        if (keeps_trust(it->second, listed)) {
            *kept = it->second.port;
            return -1;
        }
    }
    if (claimants.size() == 1) return 0;
    int held = -1;
    for (size_t k = 0; k < claimants.size(); ++k) {
        if (!claimants[k].held_elsewhere) continue;
        if (held >= 0) {
            held = -1;  // held for two programs: no better than a guess
            break;
        }
        held = static_cast<int>(k);
    }
    if (held >= 0) return held;
    DeviceInfo marker;
    for (const BoxClaimant& c : claimants) marker.conflict += (marker.conflict.empty() ? "" : " and ") + c.port;
    marker.dev.mac = mac;
    marker.seen_ms = get_cur_time_ms();
    make_room(mac);
    m_info[mac] = std::move(marker);
    return -1;
}

bool DeviceTables::box_on_port(const std::string& port, DeviceInfo* out) const {
    std::lock_guard<std::mutex> lk(m_lock);
    for (const auto& kv : m_info) {
        if (kv.second.port != port) continue;
        out->port = port;
        out->dev = kv.second.dev;
        out->mac_text = kv.second.mac_text;
        out->id = kv.second.id;
        return true;
    }
    return false;
}

bool DeviceTables::refresh(KroMac mac, const std::string& port) {
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_info.find(mac);
    if (it == m_info.end() || it->second.port != port) return false;
    it->second.seen_ms = get_cur_time_ms();
    return true;
}

void DeviceTables::store(KroMac mac, DeviceInfo info) {
    info.seen_ms = get_cur_time_ms();
    std::lock_guard<std::mutex> lk(m_lock);
    make_room(mac);
    m_info[mac] = std::move(info);
}

void DeviceTables::make_room(KroMac mac) {
    if (m_info.size() >= kMaxBoxRecords && m_info.find(mac) == m_info.end()) {
        std::set<KroMac> held;
        for (const auto& kv : m_held) held.insert(kv.second.dev.mac);
        auto oldest = m_info.end();
        for (auto it = m_info.begin(); it != m_info.end(); ++it) {
            if (held.count(it->first)) continue;
            if (oldest == m_info.end() || it->second.seen_ms < oldest->second.seen_ms) oldest = it;
        }
        if (oldest != m_info.end()) m_info.erase(oldest);
    }
}

size_t DeviceTables::size() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_info.size();
}

bool DeviceTables::find(KroMac mac, DeviceInfo* out) const {
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_info.find(mac);
    if (it == m_info.end()) return false;
    *out = copy_of(it->second);
    return true;
}

bool DeviceTables::find_held(const std::string& port, KroDevice* out) const {
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_held.find(port);
    if (it == m_held.end()) return false;
    *out = it->second.dev;
    return true;
}

bool DeviceTables::claim(KroMac mac, DeviceInfo* out, std::string* why) {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        auto it = m_info.find(mac);
        if (it == m_info.end()) return false;
        if (!it->second.conflict.empty()) {
            if (why != nullptr)
                *why = "conflict: " + it->second.conflict +
                       " answered as this box at once; none is used until only one answers";
            return false;
        }
        DeviceInfo copy = copy_of(it->second);  // may throw: nothing is held yet
        Held& held = m_held[copy.port];
        held.dev = copy.dev;
        ++held.claims;
        *out = std::move(copy);
    }
    // The texts of a box in use are never forgotten (the registry has its
    // own lock, never taken under this one).
    m_macs.pin(mac);
    return true;
}

void DeviceTables::release(const std::string& port) {
    KroMac mac = 0;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        auto it = m_held.find(port);
        if (it == m_held.end()) return;
        // Read before the erase can destroy the entry; unpin needs it after the lock.
        mac = it->second.dev.mac;
        if (--it->second.claims <= 0) m_held.erase(it);
    }
    m_macs.unpin(mac);
}
