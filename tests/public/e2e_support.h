// Helpers for the end-to-end tests that drive the library only through
// KroSDK.h: a recorder for the callbacks (which carry no user pointer, so
// their state is process-wide), readers of the enumeration arrays, a
// notification-pipe consumer on loopback and small JSON accessors.
#pragma once
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KroSDK.h"
#include "callback_recorder.h"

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

// The shared recorder of the callbacks.
using Sink = kro_test::CallbackRecorder;
using kro_test::Block;
using kro_test::Event;

// A notification-pipe consumer: a UDP socket on 127.0.0.1 that announces
// itself to the library's port 54366 on 127.0.0.1 and reads what comes back.
class PipeConsumer {
public:
    static constexpr uint16_t kLibraryPort = 54366;

    PipeConsumer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
    }
    ~PipeConsumer() {
        if (fd_ >= 0) ::close(fd_);
    }
    PipeConsumer(const PipeConsumer&) = delete;
    PipeConsumer& operator=(const PipeConsumer&) = delete;

    bool ok() const { return fd_ >= 0 && port_ != 0; }
    uint16_t port() const { return port_; }

    // "MRWQKROSDKSOCK" {"ip":"127.0.0.1","port":<ours>} CR LF NUL.
    std::string announcement() const {
        std::string s = "MRWQKROSDKSOCK{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(port_) + "}";
        s.append("\r\n", 2);
        s.push_back('\0');
        return s;
    }
    bool announce() const {
        const std::string msg = announcement();
        sockaddr_in to = loopback(kLibraryPort);
        return ::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(msg.size());
    }
    // One datagram, or nothing within timeout_ms.
    std::optional<std::string> receive(int timeout_ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
        std::string buf(70000, '\0');
        const ssize_t n = ::recv(fd_, &buf[0], buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    int fd_ = -1;
    uint16_t port_ = 0;
};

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
