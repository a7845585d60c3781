/*
 * Decides which port a box belongs to, remembers boxes up to a limit and counts the claims on
 * their ports. Discovery asks accepts before it calls store, which does not look for a port
 * conflict itself. Lookups hand out deep copies made under m_lock, so callers share no JSON tree
 * with the table. Claiming and releasing also pin and unpin the MAC in the registry, after m_lock
 * is dropped.
 */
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
    return out;
}

bool DeviceTables::accepts(KroMac mac, const std::string& port, const std::set<std::string>* listed) {
    std::string kept;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        auto it = m_info.find(mac);
        if (it == m_info.end() || it->second.port == port) return true;
        const bool held = m_held.count(it->second.port) != 0;
        if (!held && listed != nullptr && listed->count(it->second.port) == 0) return true;
        // For an unheld port the age decides: a box last seen at 10000 ms is refused elsewhere at
        // 69999 (59999 elapsed) and accepted at 70000.
        if (!held && get_cur_time_ms() - it->second.seen_ms >= kBoxPortHoldMs) return true;
        // Copied out because the record may be replaced once the lock is gone, and the log call
        // runs without it.
        kept = it->second.port;
    }
    WQ_LOG("box %llX answered on %s is kept on %s\n\n", static_cast<unsigned long long>(mac), port.c_str(),
           kept.c_str());
    return false;
}

void DeviceTables::store(KroMac mac, DeviceInfo info) {
    info.seen_ms = get_cur_time_ms();
    std::lock_guard<std::mutex> lk(m_lock);
    // Replacing a known box does not grow the map, so only a new MAC at the limit evicts a record.
    if (m_info.size() >= kMaxBoxRecords && m_info.find(mac) == m_info.end()) {
        // m_held is keyed by port, so the held MACs are gathered once for the scan below.
        std::set<KroMac> held;
        for (const auto& kv : m_held) held.insert(kv.second.dev.mac);
        auto oldest = m_info.end();
        for (auto it = m_info.begin(); it != m_info.end(); ++it) {
            if (held.count(it->first)) continue;
            if (oldest == m_info.end() || it->second.seen_ms < oldest->second.seen_ms) oldest = it;
        }
        // When every record is held nothing is erased, and the map grows past the limit.
        if (oldest != m_info.end()) m_info.erase(oldest);
    }
    m_info[mac] = std::move(info);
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

bool DeviceTables::claim(KroMac mac, DeviceInfo* out) {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        auto it = m_info.find(mac);
        if (it == m_info.end()) return false;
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
