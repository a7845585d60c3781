/*
 * Keeps two maps under one mutex: what was learned of each box, by MAC, and the boxes in use, by
 * port with a claim count. Records leave as deep copies, so a caller's copy stays valid when a
 * later store replaces the entry. A claim needs a stored record first, and each successful claim
 * is undone by one release.
 */
#include "device_tables.h"

#include <new>

DeviceTables& DeviceTables::get() {
    // Leaked on purpose: usable until the very end of the process.
    static DeviceTables* tables = new DeviceTables();
    return *tables;
}

DeviceInfo DeviceTables::copy_of(const DeviceInfo& info) {
    DeviceInfo out;
    if (info.json.get() != nullptr) {
        // JsonDoc deletes its tree when destroyed, so the copy needs a duplicate of its own.
        out.json = JsonDoc(cJSON_Duplicate(info.json, true));
        if (out.json.get() == nullptr) throw std::bad_alloc();
    }
    out.port = info.port;
    out.dev = info.dev;
    return out;
}

void DeviceTables::store(KroMac mac, DeviceInfo info) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_info[mac] = std::move(info);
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

bool DeviceTables::claim(KroMac mac, const std::string& port, DeviceInfo* out) {
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_info.find(mac);
    if (it == m_info.end()) return false;
    DeviceInfo copy = copy_of(it->second);  // may throw: nothing is held yet
    Held& held = m_held[port];
    held.dev = copy.dev;
    ++held.claims;
    *out = std::move(copy);
    return true;
}

void DeviceTables::release(const std::string& port) {
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_held.find(port);
    if (it == m_held.end()) return;
    // After two claims the first release leaves 1 and the port stays held; the second reaches 0
    // and drops the entry.
    if (--it->second.claims <= 0) m_held.erase(it);
}
