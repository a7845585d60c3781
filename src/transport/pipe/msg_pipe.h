// Notification pipe: mirrors data blocks and stimulation requests as UDP
// datagrams to one consumer program on this computer that keeps announcing
// itself (at least every 10 s). Every datagram starts with its sender's
// header; a handle's header is a JSON description of its box and head.
//
// Only a consumer whose announced address is a loopback unicast address
// (127.0.0.1 to 127.255.255.254) is accepted: the data is the user's EEG
// and must not be sent to whichever host claims to want it, nor to every
// program on the loopback broadcast address.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "KroSDK.h"
#include "my_socket.h"
#include "s_watchdog.h"

struct DevicesInfo {
    std::string mac;
    std::string id;
    std::string name;
};

class MsgPIPE;

// The process-wide sender: one UDP socket, at most one consumer.
class GMsgPIPE {
public:
    // Monotonic 32-bit millisecond clock.
    using Clock = std::function<uint32_t()>;

    static constexpr uint32_t consumer_timeout_ms = 10000;
    // Largest UDP payload over IPv4; a longer message is never sent.
    static constexpr size_t max_datagram = 65507;

    // The process's sender (see KroProcess): made on first use, never
    // destroyed, so threads still running at exit cannot reach a dead one.
    static GMsgPIPE* get_ins();

    // An independent sender with its own socket; `clock` defaults to the
    // monotonic clock. The process uses only get_ins().
    explicit GMsgPIPE(Clock clock = nullptr);
    GMsgPIPE(const GMsgPIPE&) = delete;
    GMsgPIPE& operator=(const GMsgPIPE&) = delete;

    // A consumer announced itself at (ip, port). Feeds the consumer's
    // watchdog; makes (ip, port) the destination when it differs. Returns
    // whether a destination exists; false without any change when ip is not
    // a loopback unicast address (see above) or port is 0.
    bool set_notify_en(const std::string& ip, uint16_t port);
    // Whether a consumer is registered and has not fallen silent. The
    // arguments are not used.
    bool get_notify_en(const MsgPIPE& pipe, const std::string& dst_key);
    bool get_notify_en();
    // Sends msg as one datagram to the consumer. false (nothing sent) when
    // there is none, when it has been silent for more than 10 s (it is then
    // dropped), or when msg is too long for one datagram.
    bool notify(const MsgPIPE& pipe, const std::string& dst_key, const std::string& msg);

    // "ip:port" of the current consumer, empty when none.
    std::string current_consumer();
    // The local UDP port datagrams leave from.
    uint16_t local_port() const { return g_pipe_udp.local_port(); }

private:
    uint32_t now() const;
    bool expired_locked();

    std::string before_ip;
    uint16_t before_port = 0;
    SWatchDog wdg;
    MySocket::MyUdp g_pipe_udp;
    std::shared_ptr<MySocket::UdpConn> g_udp_conn;
    std::atomic<bool> has_consumer{false};  // g_udp_conn is set; written under g_lock
    std::mutex g_lock;
    Clock clock_;
};

// One sender's header and its way into the pipe. Changed only by the thread
// that owns it.
class MsgPIPE {
public:
    // sender: null for the process-wide GMsgPIPE.
    explicit MsgPIPE(GMsgPIPE* sender = nullptr) : sender_(sender) {}

    // Header = h followed by one NUL.
    void set_head(const std::string& h);
    // Stores (replaces) the description under key; the header becomes the
    // formatted JSON object of all descriptions in key order, then one NUL.
    void set_infomation(const std::string& key, const DevicesInfo& info);
    const std::string& head() const { return s_head; }

    bool get_notify_en() const;
    // Sends header + msg as one datagram.
    bool notify(const std::string& msg) const;

    // What a handle uses.
    void describe_box(const std::string& mac, const std::string& id, const std::string& name) {
        set_infomation("box", DevicesInfo{mac, id, name});
    }
    void describe_head(const std::string& mac, const std::string& id, const std::string& name) {
        set_infomation("head", DevicesInfo{mac, id, name});
    }
    // The data-block datagram of one delivered block: "timestamp" is the
    // block's unsmoothed arrival stamp, "pkg_id" the block's notify_id.
    // Built only when the pipe is enabled. false when not sent (disabled,
    // inconsistent block, or too large for one datagram).
    bool notify_data_block(int64_t ori_time_stamp, const KroNotifyData& block) const;
    // The stimulation-request datagram.
    bool notify_sws_trigger() const;

private:
    GMsgPIPE* sender() const { return sender_ ? sender_ : GMsgPIPE::get_ins(); }

    std::map<std::string, DevicesInfo> devices_info;
    std::string s_head;
    GMsgPIPE* sender_;
};

// Message bodies (everything after a sender's header).
// Type tag {"type":"data"} and NUL, the block description (formatted JSON)
// and NUL, the EEG samples, the accelerometer samples, all int32
// little-endian. Empty when the block is inconsistent (negative counts,
// missing sample arrays).
std::string msg_pipe_data_body(int64_t ori_time_stamp, const KroNotifyData& block);
// Type tag {"type":"trigger"} and NUL, then "sws_trigger" without NUL.
std::string msg_pipe_trigger_body();
// The header the hub listener answers consumers with.
constexpr const char* msg_pipe_shake_head = "MRWQKROSDKSOCK";
