// Portable helpers for the tests that drive the library only through
// KroSDK.h, on Linux and under Wine alike: waiting, readers of the
// enumeration arrays, the notification pipe's data datagrams and small JSON
// accessors. The sockets that talk to the pipe are per platform.
#pragma once
#include <cjson/cJSON.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KroSDK.h"

namespace e2e {

// Polls pred every step_ms until it holds or timeout_ms have passed.
inline bool eventually(const std::function<bool()>& pred, int timeout_ms, int step_ms = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
}

inline KroName make_name(const std::string& s) {
    KroName n{};
    std::strncpy(n.str, s.c_str(), sizeof n.str - 1);
    return n;
}

template <typename T>
bool all_zero(const T& rec) {
    const auto* p = reinterpret_cast<const unsigned char*>(&rec);
    for (size_t i = 0; i < sizeof rec; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Records of an enumeration array up to its all-zero terminator.
inline std::vector<KroDevice> devices_of(const KroDevice* d) {
    std::vector<KroDevice> out;
    for (; d != nullptr && !all_zero(*d); ++d) out.push_back(*d);
    return out;
}

inline std::vector<std::string> hub_names() {
    std::vector<std::string> out;
    for (const KroName* n = kro_sdk_enum_hub(); n != nullptr && !all_zero(*n); ++n) out.emplace_back(n->str);
    return out;
}

inline bool hub_heard(const std::string& name) {
    for (const std::string& n : hub_names())
        if (n == name) return true;
    return false;
}

inline std::string text_of(const KroMacStr& s) { return std::string(s.str, strnlen(s.str, sizeof s.str)); }

// A data-block datagram cut into its parts.
struct PipeDataBlock {
    std::string header;  // the sender's JSON description
    std::string tag;     // {"type":"data"}
    std::string description;
    std::vector<int32_t> samples;  // EEG then accelerometer
};

// Splits header NUL tag NUL description NUL samples; false when the
// datagram does not have that shape or its sample bytes are not whole int32s.
inline bool split_pipe_datagram(const std::string& d, PipeDataBlock& out) {
    const size_t h_end = d.find('\0');
    if (h_end == std::string::npos) return false;
    const size_t t_end = d.find('\0', h_end + 1);
    if (t_end == std::string::npos) return false;
    out.header = d.substr(0, h_end);
    out.tag = d.substr(h_end + 1, t_end - h_end - 1);
    if (out.tag != "{\"type\":\"data\"}") return true;  // another kind of message
    const size_t d_end = d.find('\0', t_end + 1);
    if (d_end == std::string::npos) return false;
    out.description = d.substr(t_end + 1, d_end - t_end - 1);
    const size_t bytes = d.size() - d_end - 1;
    if (bytes % 4 != 0) return false;
    out.samples.clear();
    for (size_t i = d_end + 1; i + 4 <= d.size(); i += 4) {
        const auto* u = reinterpret_cast<const unsigned char*>(d.data() + i);
        const uint32_t v = static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
                           static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
        out.samples.push_back(static_cast<int32_t>(v));
    }
    return true;
}

// ---- JSON ----
using Json = std::unique_ptr<cJSON, void (*)(cJSON*)>;

inline Json parse_json(const std::string& text) { return Json(cJSON_Parse(text.c_str()), cJSON_Delete); }

// The member's number; NaN when absent or not a number.
inline double num(const cJSON* o, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsNumber(v) ? v->valuedouble : std::nan("");
}

// The member's text; "<absent>" when absent or not a string.
inline std::string str(const cJSON* o, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) && v->valuestring != nullptr ? std::string(v->valuestring) : "<absent>";
}

}  // namespace e2e
