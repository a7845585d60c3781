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
#include <vector>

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
    JsonDoc json;      // the box's box_info description; null when only its holder named it
    std::string port;  // the port the box answered on
    KroDevice dev{};   // slot, box MAC, hub name
    std::string mac_text;  // the box's MAC text as it reported it
    std::string id;        // the box's identifier, as the MAC registry keeps it
    int64_t seen_ms = 0;  // monotonic: when the box last answered there
    // Set when several ports answered as this box and none of them had its
    // trust: the ports, for the refusal. Such a record has no port and
    // cannot be claimed.
    std::string conflict;
};

// One port that answered as a box in a discovery pass, or that another
// program on this computer holds for that box.
struct BoxClaimant {
    std::string port;
    bool held_elsewhere = false;
};

// Boxes remembered at most; beyond it the longest unseen box that no handle
// holds is forgotten (it is found again by the next pass that meets it).
constexpr size_t kMaxBoxRecords = 1024;
// No box can prove who it is, so the first port that answered for a MAC is
// trusted with it: it keeps the box while it still answers, while a handle
// holds it, or for this long since it last answered, as long as it is
// still listed. Another port answering with the same MAC meanwhile is a
// conflict: listed, logged, never used. A box moved to another USB port or
// hub slot is taken on its new port once the old one is no longer listed.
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
    // The ports of one pass that answered as box `mac` (in listing order):
    // which of them discovery records the box on. The index of that
    // claimant; or -1, with *kept the port that keeps its trust, when none
    // may take it; or -1 with *kept empty when several new ports answered
    // at once and none is trusted: the box is then marked as in conflict
    // until a pass finds one claimant only. Among new ports, one that
    // another program on this computer holds is preferred: that program
    // chose it.
    int settle(KroMac mac, const std::vector<BoxClaimant>& claimants, const std::set<std::string>* listed,
               std::string* kept);
    // The box last recorded on `port` (its MAC texts in *out, without the
    // description); false when none was.
    bool box_on_port(const std::string& port, DeviceInfo* out) const;
    // Box `mac` is still there on `port` (its holder said so): marks it seen
    // now. False when its record is not on that port.
    bool refresh(KroMac mac, const std::string& port);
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
    // released (release(out->port)). A box in conflict is not claimed; *why
    // (when given) says so.
    bool claim(KroMac mac, DeviceInfo* out, std::string* why = nullptr);
    // Undoes one claim of `port`; releasing a port nobody holds does nothing.
    void release(const std::string& port);

private:
    struct Held {
        KroDevice dev{};
        int claims = 0;
    };
    static DeviceInfo copy_of(const DeviceInfo& info);
    // Under m_lock: whether the record's port keeps its trust against
    // another port (see kBoxPortHoldMs).
    bool keeps_trust(const DeviceInfo& rec, const std::set<std::string>* listed) const;
    // Under m_lock: makes room for one more record.
    void make_room(KroMac mac);

    MacRegistry& m_macs;
    mutable std::mutex m_lock;
    std::map<KroMac, DeviceInfo> m_info;       // box MAC -> last discovery record
    std::map<std::string, Held> m_held;        // port -> the box handles hold there
};
