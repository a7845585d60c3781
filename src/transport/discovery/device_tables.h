// What discovery learned about every box, and the ports open handles hold.
// One process-wide object owns both tables and the lock that guards them;
// callers only find, claim and release, never touch the tables themselves.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "KroSDK.h"

class MacRegistry;

// Owns one parsed JSON document; converts to the raw pointer for the cJSON
// API (reading, duplicating).
class JsonDoc {
public:
    JsonDoc() = default;
    explicit JsonDoc(cJSON* doc) : m_doc(doc) {}
    ~JsonDoc() { cJSON_Delete(m_doc); }
    JsonDoc(JsonDoc&& o) noexcept : m_doc(o.m_doc) { o.m_doc = nullptr; }
    JsonDoc& operator=(JsonDoc&& o) noexcept {
        if (this != &o) {
            cJSON_Delete(m_doc);
            m_doc = o.m_doc;
            o.m_doc = nullptr;
        }
        return *this;
    }
    JsonDoc(const JsonDoc&) = delete;
    JsonDoc& operator=(const JsonDoc&) = delete;

    cJSON* get() const { return m_doc; }
    cJSON* release() {
        cJSON* d = m_doc;
        m_doc = nullptr;
        return d;
    }
    operator cJSON*() const { return m_doc; }

private:
    cJSON* m_doc = nullptr;
};

struct DeviceInfo {
    JsonDoc json;      // the box's box_info description
    std::string port;  // the port the box answered on
    KroDevice dev{};   // slot, box MAC, hub name
    std::string mac_text;  // the box's MAC text as it reported it
    std::string id;        // the box's identifier, as the MAC registry keeps it
    int64_t seen_ms = 0;  // monotonic: when the box last answered there
};

// Boxes remembered at most; beyond it the longest unseen box that no handle
// holds is forgotten (it is found again by the next pass that meets it).
constexpr size_t kMaxBoxRecords = 1024;
// A box that answered on one port within this long, or is held there by a
// handle, keeps that port when another port answers with the same MAC, as
// long as that first port is still listed: a box moved to another USB port
// or hub slot is taken on its new port at once.
constexpr int64_t kBoxPortHoldMs = 60 * 1000;

class DeviceTables {
public:
    // Tables that pin the MACs of held boxes in `macs`.
    explicit DeviceTables(MacRegistry& macs) : m_macs(macs) {}
    DeviceTables(const DeviceTables&) = delete;
    DeviceTables& operator=(const DeviceTables&) = delete;

    // The process's tables (see KroProcess): made on first use, never
    // destroyed, so threads still running at process exit may use them.
    static DeviceTables& get();

    // Whether discovery may record box `mac` on `port`: not when another
    // port holds it (see kBoxPortHoldMs); that conflict is logged. `listed`,
    // when given, is the pass's port listing: an earlier port that is no
    // longer listed (and no handle holds) never keeps the box.
    bool accepts(KroMac mac, const std::string& port, const std::set<std::string>* listed = nullptr);
    // Discovery: the box `mac` answered on info.port. Replaces the box's
    // earlier record (see accepts()); beyond kMaxBoxRecords the longest
    // unseen unheld record is forgotten.
    void store(KroMac mac, DeviceInfo info);
    // Records kept now.
    size_t size() const;

    // The record of box `mac` (its description duplicated), or false when
    // discovery never saw the box.
    bool find(KroMac mac, DeviceInfo* out) const;
    // The box a handle holds on `port`, or false when no handle holds it.
    bool find_held(const std::string& port, KroDevice* out) const;

    // A handle takes box `mac`: in one lookup copies everything discovery
    // knows of it (description, port, position, MAC text and identifier)
    // into `out` and marks its port held, so that discovery reports it from
    // here without probing. False (nothing held) when the box is unknown. A
    // port may be claimed more than once; it stays held until every claim is
    // released (release(out->port)).
    bool claim(KroMac mac, DeviceInfo* out);
    // Undoes one claim of `port`; releasing a port nobody holds does nothing.
    void release(const std::string& port);

private:
    struct Held {
        KroDevice dev{};
        int claims = 0;
    };
    static DeviceInfo copy_of(const DeviceInfo& info);

    MacRegistry& m_macs;
    mutable std::mutex m_lock;
    std::map<KroMac, DeviceInfo> m_info;       // box MAC -> last discovery record
    std::map<std::string, Held> m_held;        // port -> the box handles hold there
};
