// What discovery learned about every box, and the ports open handles hold.
// Both tables are process-wide and guarded by kro_devices_lock
// (mac_registry.h, with the MAC text tables); hold it for every access.
#pragma once
#include <cjson/cJSON.h>

#include <map>
#include <string>

#include "KroSDK.h"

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
    operator cJSON*() const { return m_doc; }

private:
    cJSON* m_doc = nullptr;
};

struct DeviceInfo {
    JsonDoc json;      // the box's box_info description
    std::string port;  // the port the box answered on
    KroDevice dev{};   // slot, box MAC, hub name
};

// Box MAC -> what the last discovery pass that saw the box learned. Entries
// are replaced, never removed.
extern std::map<KroMac, DeviceInfo> info_map;
// Port name -> the box a handle holds on that port. The handle adds and
// removes its entry; discovery reports held ports from here without probing.
extern std::map<std::string, KroDevice> connected_device_map;
