// Enumeration: hub names and the boxes behind a hub or the local USB ports.
// Each function keeps its own result array per calling thread, replaced at
// its next call on that thread: two threads that enumerate at once never
// free or overwrite the array the other is reading.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "KroSDK.h"
#include "boundary.h"
#include "discovery.h"
#include "hub_registry.h"
#include "port_listing.h"

namespace {

// n records plus an all-zero terminator.
const KroDevice* store_devices(std::vector<KroDevice>& store,
                               const std::map<std::string, KroDevice>& found) {
    std::vector<KroDevice> next;
    next.reserve(found.size() + 1);
    for (const auto& kv : found) {
        KroDevice d = kv.second;
        d.hub_name.str[sizeof d.hub_name.str - 1] = '\0';
        next.push_back(d);
    }
    KroDevice end;
    std::memset(&end, 0, sizeof end);
    next.push_back(end);
    store.swap(next);
    return store.data();
}

}  // namespace

extern "C" KRO_API const KroName* kro_sdk_enum_hub(void) {
    thread_local std::vector<KroName> names;
    return KRO_BOUNDARY(static_cast<const KroName*>(nullptr), {
        ListSerialPort::get_instance();  // hubs are heard from the first call on
        const std::vector<std::string> hubs = hub_net_hubs();
        std::vector<KroName> next(hubs.size() + 1);
        std::memset(next.data(), 0, next.size() * sizeof(KroName));
        for (size_t i = 0; i < hubs.size(); ++i) {
            std::strncpy(next[i].str, hubs[i].c_str(), sizeof next[i].str - 1);
        }
        names.swap(next);
        return static_cast<const KroName*>(names.data());
    });
}

extern "C" KRO_API const KroDevice* kro_sdk_enum_in_hub(KroName hub_mac) {
    thread_local std::vector<KroDevice> devices;
    return KRO_BOUNDARY(static_cast<const KroDevice*>(nullptr), {
        // Never read past the record, even without a terminator.
        const std::string hub(hub_mac.str, strnlen(hub_mac.str, sizeof hub_mac.str));
        return store_devices(devices, update_all_devices(hub, false));
    });
}

extern "C" KRO_API const KroDevice* kro_sdk_enum_device(void) {
    thread_local std::vector<KroDevice> devices;
    return KRO_BOUNDARY(static_cast<const KroDevice*>(nullptr), {
        return store_devices(devices, update_all_devices(std::string(), true));
    });
}
