// Helpers for the Windows end-to-end tests that drive the DLL only through
// KroSDK.h: a recorder for the callbacks (which carry no user pointer, so
// their state is process-wide), readers of the enumeration arrays and a
// notification-pipe consumer on 127.0.0.1 written directly on WinSock.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KroSDK.h"

namespace win_e2e {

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

inline std::vector<KroDevice> devices_of(const KroDevice* d) {
    std::vector<KroDevice> out;
    for (; d != nullptr && !all_zero(*d); ++d) out.push_back(*d);
    return out;
}

inline bool hub_heard(const std::string& name) {
    for (const KroName* n = kro_sdk_enum_hub(); n != nullptr && !all_zero(*n); ++n)
        if (name == n->str) return true;
    return false;
}

inline std::string text_of(const KroMacStr& s) { return std::string(s.str, strnlen(s.str, sizeof s.str)); }

struct Block {
    int64_t time_stamp = 0, pkg_id = 0, notify_id = 0;
    int32_t eeg_ch = 0, eeg_count = 0, acc_ch = 0, acc_count = 0;
    std::vector<int32_t> eeg, acc;
};

struct Trigger {
    int64_t time_ms = 0;
    int32_t type = 0;
    uint32_t value = 0;
};

class Sink {
public:
    static Sink& get() {
        static Sink s;
        return s;
    }
    void reset() {
        std::lock_guard<std::mutex> lk(mu_);
        blocks_.clear();
        events_.clear();
        triggers_.clear();
    }
    std::vector<Block> blocks() const {
        std::lock_guard<std::mutex> lk(mu_);
        return blocks_;
    }
    std::vector<Trigger> triggers() const {
        std::lock_guard<std::mutex> lk(mu_);
        return triggers_;
    }
    size_t block_count() const {
        std::lock_guard<std::mutex> lk(mu_);
        return blocks_.size();
    }
    bool wait_blocks(size_t n, int timeout_ms) const {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return blocks_.size() >= n; });
    }
    // Waits until at least `blocks` blocks and `triggers` triggers came.
    bool wait_counts(size_t blocks, size_t triggers, int timeout_ms) const {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                            [&] { return blocks_.size() >= blocks && triggers_.size() >= triggers; });
    }
    // Waits until the connection events begin with `want`.
    bool wait_events(const std::vector<std::string>& want, int timeout_ms) const {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
            return events_.size() >= want.size() && std::equal(want.begin(), want.end(), events_.begin());
        });
    }
    bool find_notify_id(int64_t id, int timeout_ms, Block* out) const {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
            for (const Block& b : blocks_)
                if (b.notify_id == id) {
                    *out = b;
                    return true;
                }
            return false;
        });
    }

    static void on_data(KroHandle*, KroNotifyData* d) {
        Block b;
        b.time_stamp = d->time_stamp;
        b.pkg_id = d->pkg_id;
        b.notify_id = d->notify_id;
        b.eeg_ch = d->eeg_ch_count;
        b.eeg_count = d->eeg_count;
        b.acc_ch = d->acc_ch_count;
        b.acc_count = d->acc_count;
        if (d->eeg != nullptr && d->eeg_count > 0 && d->eeg_ch_count > 0)
            b.eeg.assign(d->eeg, d->eeg + static_cast<size_t>(d->eeg_count) * static_cast<size_t>(d->eeg_ch_count));
        if (d->acc != nullptr && d->acc_count > 0 && d->acc_ch_count > 0)
            b.acc.assign(d->acc, d->acc + static_cast<size_t>(d->acc_count) * static_cast<size_t>(d->acc_ch_count));
        get().push([&](Sink& s) { s.blocks_.push_back(std::move(b)); });
    }
    static void on_trigger(KroHandle*, int64_t time_ms, int32_t type, uint32_t value) {
        get().push([&](Sink& s) { s.triggers_.push_back(Trigger{time_ms, type, value}); });
    }
    static void on_box_conn(KroHandle*) {
        get().push([](Sink& s) { s.events_.push_back("box+"); });
    }
    static void on_box_disconn(KroHandle*) {
        get().push([](Sink& s) { s.events_.push_back("box-"); });
    }

private:
    void push(const std::function<void(Sink&)>& fn) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            fn(*this);
        }
        cv_.notify_all();
    }

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Block> blocks_;
    std::vector<std::string> events_;
    std::vector<Trigger> triggers_;
};

// A notification-pipe consumer: a UDP socket on 127.0.0.1 that announces
// itself to the library's port 54366 and reads what comes back.
class PipeConsumer {
public:
    PipeConsumer() {
        WSADATA data{};
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        fd_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a = loopback(0);
        if (fd_ != INVALID_SOCKET && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
    }
    ~PipeConsumer() {
        if (fd_ != INVALID_SOCKET) ::closesocket(fd_);
        if (started_) ::WSACleanup();
    }
    PipeConsumer(const PipeConsumer&) = delete;
    PipeConsumer& operator=(const PipeConsumer&) = delete;

    bool ok() const { return fd_ != INVALID_SOCKET && port_ != 0; }

    bool announce() const {
        std::string msg = "MRWQKROSDKSOCK{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(port_) + "}";
        msg.append("\r\n", 2);
        msg.push_back('\0');
        sockaddr_in to = loopback(54366);
        return ::sendto(fd_, msg.data(), static_cast<int>(msg.size()), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to) == static_cast<int>(msg.size());
    }
    // One datagram, or an empty text when nothing came within timeout_ms.
    std::string receive(int timeout_ms) const {
        WSAPOLLFD p{};
        p.fd = fd_;
        p.events = POLLRDNORM;
        if (::WSAPoll(&p, 1, timeout_ms) != 1) return std::string();
        std::string buf(70000, '\0');
        const int n = ::recv(fd_, &buf[0], static_cast<int>(buf.size()), 0);
        if (n <= 0) return std::string();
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

    bool started_ = false;
    SOCKET fd_ = INVALID_SOCKET;
    uint16_t port_ = 0;
};

struct PipeDataBlock {
    std::string header, tag, description;
    std::vector<int32_t> samples;
};

// header NUL tag NUL description NUL little-endian int32 samples.
inline bool split_pipe_datagram(const std::string& d, PipeDataBlock& out) {
    const size_t h_end = d.find('\0');
    if (h_end == std::string::npos) return false;
    const size_t t_end = d.find('\0', h_end + 1);
    if (t_end == std::string::npos) return false;
    out.header = d.substr(0, h_end);
    out.tag = d.substr(h_end + 1, t_end - h_end - 1);
    if (out.tag != "{\"type\":\"data\"}") return true;
    const size_t d_end = d.find('\0', t_end + 1);
    if (d_end == std::string::npos) return false;
    out.description = d.substr(t_end + 1, d_end - t_end - 1);
    if ((d.size() - d_end - 1) % 4 != 0) return false;
    out.samples.clear();
    for (size_t i = d_end + 1; i + 4 <= d.size(); i += 4) {
        const auto* u = reinterpret_cast<const unsigned char*>(d.data() + i);
        out.samples.push_back(static_cast<int32_t>(static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
                                                   static_cast<uint32_t>(u[2]) << 16 |
                                                   static_cast<uint32_t>(u[3]) << 24));
    }
    return true;
}

// The block's notify id from the description's "pkg_id"; -1 when absent.
inline int64_t pipe_notify_id(const std::string& description) {
    cJSON* j = cJSON_Parse(description.c_str());
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(j, "pkg_id");
    const int64_t id = cJSON_IsNumber(v) ? static_cast<int64_t>(v->valuedouble) : -1;
    cJSON_Delete(j);
    return id;
}

}  // namespace win_e2e
