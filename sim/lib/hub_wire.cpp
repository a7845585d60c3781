#include "hub_wire.h"

#include <cjson/cJSON.h>

#include <memory>
#include <stdexcept>

namespace kro_sim {

// The explicit length 3 keeps the NUL; built from the bare literal, the string would stop after CR
// LF.
const std::string k_hub_msg_end("\r\n\0", 3);

namespace {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;

std::string print(const JsonPtr& o) {
    // Yields null on failure, also for a null object, which becomes an exception here.
    char* text = cJSON_PrintUnformatted(o.get());
    if (text == nullptr) throw std::runtime_error("hub sim: JSON printing failed");
    std::string out = text;
    cJSON_free(text);
    return out;
}

}  // namespace

std::string hub_announcement_bytes(const std::string& ip, uint16_t port, const std::string& hub_id) {
    JsonPtr o(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(o.get(), "ip", ip.c_str());
    cJSON_AddNumberToObject(o.get(), "port", port);
    if (!hub_id.empty()) cJSON_AddStringToObject(o.get(), "hub_id", hub_id.c_str());
    return k_hub_announce_head + print(o) + k_hub_msg_end;
}

std::string hub_device_list_bytes(const std::vector<HubDeviceEntry>& devices) {
    JsonPtr o(cJSON_CreateObject(), cJSON_Delete);
    cJSON* arr = cJSON_AddArrayToObject(o.get(), "devices");
    for (const HubDeviceEntry& d : devices) {
        cJSON* e = cJSON_CreateObject();
        cJSON_AddNumberToObject(e, "vid", d.vid);
        cJSON_AddNumberToObject(e, "pid", d.pid);
        cJSON_AddStringToObject(e, "id", d.id.c_str());
        cJSON_AddNumberToObject(e, "conn", d.conn);
        cJSON_AddNumberToObject(e, "interface", d.interface_no);
        cJSON_AddStringToObject(e, "ip", d.ip.c_str());
        cJSON_AddNumberToObject(e, "port", d.port);
        // The array takes ownership of e, so deleting the root object frees the entries too.
        cJSON_AddItemToArray(arr, e);
    }
    return print(o) + k_hub_msg_end;
}

std::string hub_tunnel_refusal_bytes(const std::string& holder) {
    JsonPtr o(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(o.get(), "refused", "busy");
    cJSON_AddStringToObject(o.get(), "holder", holder.c_str());
    return print(o) + k_hub_msg_end;
}

}  // namespace kro_sim
