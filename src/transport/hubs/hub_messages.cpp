/*
 * Turns raw network bytes into announcements, ports and single messages; only the framer keeps
 * state. A datagram passes parse_framed, which checks length, prefix and end before cJSON sees the
 * text, and then the member readers. Stream bytes go through DeviceListFramer::push, which hands
 * out whole texts of the kind parse_device_list takes. Malformed input gives false, an empty
 * result or a skipped element.
 */
#include "hub_messages.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The JSON object between `prefix` and the CR LF NUL end, or null.
JsonPtr parse_framed(const uint8_t* data, size_t len, const char* prefix) {
    const size_t plen = std::strlen(prefix);
    // Checked before any byte is read, and it keeps jlen below from wrapping. The hub prefix has
    // 13 characters, so the shortest datagram that passes is 16 bytes; it leaves jlen 0, which
    // cJSON refuses.
    if (data == nullptr || len < plen + sizeof(hub_msg_terminator) || len > hub_max_datagram)
        return JsonPtr(nullptr, cJSON_Delete);
    if (std::memcmp(data, prefix, plen) != 0 ||
        std::memcmp(data + len - sizeof(hub_msg_terminator), hub_msg_terminator,
                    sizeof(hub_msg_terminator)) != 0)
        return JsonPtr(nullptr, cJSON_Delete);
    const char* json = reinterpret_cast<const char*>(data + plen);
    const size_t jlen = len - plen - sizeof(hub_msg_terminator);
    return JsonPtr(cJSON_ParseWithLength(json, jlen), cJSON_Delete);
}

const cJSON* member(const cJSON* obj, const char* name) {
    return cJSON_GetObjectItemCaseSensitive(obj, name);
}

bool get_string(const cJSON* obj, const char* name, std::string& out) {
    const cJSON* it = member(obj, name);
    if (!cJSON_IsString(it) || it->valuestring == nullptr) return false;
    out = it->valuestring;
    return true;
}

// The member as an integer, or `absent` when missing or not a number.
int get_int(const cJSON* obj, const char* name, int absent) {
    const cJSON* it = member(obj, name);
    // cJSON clamps valueint to the range of int, so a huge number arrives as the largest int.
    return cJSON_IsNumber(it) ? it->valueint : absent;
}

// A TCP or UDP port: a whole number 1..65535, never cut to 16 bits or
// rounded (1.5 is not port 1).
bool get_port(const cJSON* obj, uint16_t& out) {
    const cJSON* it = member(obj, "port");
    if (!cJSON_IsNumber(it)) return false;
    const double p = it->valuedouble;
    // The range test comes first because converting a double outside the range of int is
    // undefined; its negated form also turns away NaN.
    if (!(p >= 1 && p <= 65535) || p != static_cast<double>(static_cast<int>(p))) return false;
    out = static_cast<uint16_t>(p);
    return true;
}

std::string hex_lower(int v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%x", static_cast<unsigned>(v));
    return buf;
}

}  // namespace

bool parse_hub_announcement(const uint8_t* data, size_t len, HubAnnouncement& out) {
    JsonPtr root = parse_framed(data, len, hub_adv_prefix);
    if (!root) return false;
    HubAnnouncement a;
    if (!get_string(root.get(), "ip", a.ip) || !get_port(root.get(), a.port)) return false;
    std::string id;
    // A missing, non-text or over-long hub_id falls back to the ip text; an empty one is kept as
    // an empty name.
    a.name = (get_string(root.get(), "hub_id", id) && id.size() <= hub_max_name) ? id : a.ip;
    out = std::move(a);
    return true;
}

bool parse_consumer_announcement(const uint8_t* data, size_t len, ConsumerAnnouncement& out) {
    JsonPtr root = parse_framed(data, len, consumer_adv_prefix);
    if (!root) return false;
    ConsumerAnnouncement a;
    if (!get_string(root.get(), "ip", a.ip) || !get_port(root.get(), a.port)) return false;
    out = std::move(a);
    return true;
}

std::vector<NetPort> parse_device_list(const char* text, size_t len) {
    std::vector<NetPort> ports;
    parse_device_list(text, len, ports);
    return ports;
}

bool parse_device_list(const char* text, size_t len, std::vector<NetPort>& ports) {
    // Cleared before the first check, so that a failure leaves no ports of an earlier list behind.
    ports.clear();
    if (text == nullptr) return false;
    JsonPtr root(cJSON_ParseWithLength(text, len), cJSON_Delete);
    if (!root) return false;
    const cJSON* devices = member(root.get(), "devices");
    if (!cJSON_IsArray(devices)) return false;
    const cJSON* dev = nullptr;
    cJSON_ArrayForEach(dev, devices) {
        const int vid = get_int(dev, "vid", 0);
        const int pid = get_int(dev, "pid", 0);
        std::string id, ip;
        uint16_t port = 0;
        if (vid <= 0 || pid <= 0) continue;
        if (!get_string(dev, "id", id) || id.size() > hub_max_device_id) continue;
        if (!get_string(dev, "ip", ip)) continue;
        if (!get_port(dev, port)) continue;
        const int iface = get_int(dev, "interface", -1);
        NetPort np;
        // With vid 4660, pid 22136, id A1 and interface 0, the port is netPort_A1, the hardware id
        // VID_1234&PID_5678_A1 and the slot 1; without an interface the slot is 0.
        np.port_info.port = "netPort_" + id;
        np.port_info.description = "netPort" + ip;
        np.port_info.hardware_id = "VID_" + hex_lower(vid) + "&PID_" + hex_lower(pid) + "_" + id;
        // interface + 1 without overflowing at the top of the range.
        np.port_info.slot_id = iface == std::numeric_limits<int>::max() ? iface : iface + 1;
        np.conn_status = get_int(dev, "conn", -1);
        np.ip = ip;
        np.port = port;
        ports.push_back(std::move(np));
    }
    return true;
}

size_t DeviceListFramer::push(const uint8_t* data, size_t len,
                              const std::function<void(const std::string&)>& on_message) {
    size_t dropped = 0;
    if (data != nullptr && len > 0) {
        buf.append(reinterpret_cast<const char*>(data), len);
        unterminated += len;
    }
    const std::string term(hub_msg_terminator, sizeof(hub_msg_terminator));
    for (;;) {
        const size_t p = buf.find(term);
        if (p == std::string::npos) {
            // No message that starts here can still fit: drop what we hold but
            // keep a possible partial terminator for the next push.
            if (!discarding && buf.size() >= hub_max_list) {
                // With 4096 bytes held and no terminator, one can start at offset 4094 at the
                // earliest, which makes the message 4097 bytes long. The flag also makes it count
                // as dropped once, however many pushes it spans.
                discarding = true;
                ++dropped;
            }
            if (discarding && buf.size() > sizeof(hub_msg_terminator) - 1)
                buf.erase(0, buf.size() - (sizeof(hub_msg_terminator) - 1));
            return dropped;
        }
        if (discarding) {
            discarding = false;  // the over-long message ends here
        } else if (p + sizeof(hub_msg_terminator) <= hub_max_list) {
            // p excludes the three terminator bytes, so the longest text delivered is 4093 bytes.
            // The message is still in buf during the call, so the callback must not push into this
            // framer.
            on_message(buf.substr(0, p));
        } else {
            ++dropped;
        }
        buf.erase(0, p + sizeof(hub_msg_terminator));
        // What is left came after the terminator, so the count restarts from it. While a long
        // message is discarded the count keeps growing although buf is cut to two bytes, which
        // lets overrun notice it.
        unterminated = buf.size();
    }
}
