// The hub advertisement listener: hears hubs and notification-pipe
// consumers on UDP port 54366, keeps one TCP connection per hub IP and
// turns the hubs' device lists into the network port registry.
//
// One instance runs for the life of the process on its own thread
// ("listen_hub_task"); everything below except the registry is touched only
// by that thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "addr_lru.h"
#include "hub_messages.h"
#include "hub_names.h"
#include "hub_registry.h"
#include "msg_pipe.h"
#include "my_socket.h"

constexpr uint16_t hub_listen_port = 54366;

// What a peer on the network can make the listener hold or wait for.
// Connects to announced hubs that run at once. When all are under way, an
// address that has failed fewer times takes the place of the one that has
// failed most; others wait for a later announcement.
constexpr size_t kMaxPendingConnects = 8;
// When every place is taken, a newcomer may take the place of a hub
// connection that has never delivered a valid device list and was made at
// least this long ago (the one made longest ago). A connection that has
// delivered one is never given up for a newcomer: hubs that only accept and
// announce cannot push out a hub that serves boxes, however many they are.
constexpr int64_t kHubEvictGraceMs = 3000;
// Back-off of an address after a failed connect, doubling up to the
// maximum (short enough that a hub restarting is back within seconds); an
// address whose connection was given up or dropped for misbehaving waits
// the penalty.
constexpr int64_t kConnectBackoffMinMs = 1000;
constexpr int64_t kConnectBackoffMaxMs = 8000;
constexpr int64_t kHubPenaltyMs = 30000;
// Addresses remembered for refusals and back-off (least recently seen
// forgotten first).
constexpr size_t kMaxRememberedAddrs = 256;

class HubListener {
public:
    struct Options {
        uint16_t udp_port = hub_listen_port;
        // The UDP socket and every hub connection count; hubs beyond this
        // are not connected until a place frees up.
        size_t max_sockets = 64;
        uint32_t bind_retry_ms = 5000;
    };

    // pipe: the sender consumers are registered with (null: process-wide).
    HubListener(HubRegistry& registry, GMsgPIPE* pipe, Options opt);
    explicit HubListener(HubRegistry& reg) : HubListener(reg, nullptr, Options()) {}
    ~HubListener();
    HubListener(const HubListener&) = delete;
    HubListener& operator=(const HubListener&) = delete;

    // One bind attempt of the UDP socket; logs a failure. true when bound.
    bool bind_once();
    // Binds, retrying every bind_retry_ms until it works or `stop` is set.
    bool bind_retrying(const std::atomic<bool>* stop);
    // One pass: waits up to timeout_ms for a socket, then handles every
    // readable one.
    void poll_once(int timeout_ms);
    // bind_retrying, then poll_once(1000) until `stop` is set (for ever
    // when stop is null).
    void run(const std::atomic<bool>* stop);

    // Bound UDP port (0 while unbound).
    uint16_t udp_port() const { return udp.local_port(); }
    // Hub connections held now.
    size_t hub_connections() const { return listen_c.size(); }
    // Connects under way now.
    size_t pending_connects() const { return pending.size(); }
    // Addresses remembered as refused and as backing off.
    size_t remembered_addrs() const { return refused_ips.size() + backoff.size(); }

private:
    struct HubLink {
        std::shared_ptr<MySocket::TcpConn> conn;
        DeviceListFramer framer;
        std::string ip;
        uint32_t addr = 0;         // ip, host order
        std::string name;          // the name it goes by (see HubNames)
        int64_t connected_ms = 0;
        bool delivered = false;    // a valid device list has come
    };
    struct PendingConnect {
        std::unique_ptr<MySocket::MyTcpClient> client;
        std::string ip;
        uint32_t addr = 0;  // ip, host order
        std::string name;   // as announced; the address text when unnamed
        int64_t deadline_ms = 0;
        int failures = 0;  // of this address before this attempt
    };
    struct Backoff {
        int64_t until_ms = 0;
        int64_t delay_ms = 0;
        int failures = 0;
    };

    void on_datagram();
    void on_hub_announcement(const HubAnnouncement& adv, const std::string& sender_ip, uint32_t sender);
    void on_consumer_announcement(const ConsumerAnnouncement& adv, const sockaddr_in& from);
    void on_hub_readable(MySocket::SockFd fd);
    void drop_hub(MySocket::SockFd fd);
    // Gives up the connection made longest ago among those past the grace
    // that never delivered a valid list; false when none may go.
    bool evict_one(int64_t now);
    void check_pending(int64_t now);
    void connected(PendingConnect& pc);
    void back_off(const std::string& ip, bool penalty);
    size_t slots_used() const { return 1 + listen_c.size() + pending.size(); }

    HubRegistry& registry;
    GMsgPIPE* pipe_sender;
    Options opt;
    MySocket::MyUdp udp;
    bool bound = false;
    MsgPIPE shake_pipe;
    HubNames names;  // before listen_c: the connections' clean-ups use it
    std::map<std::string, std::weak_ptr<MySocket::TcpConn>> listen_ip;
    std::map<MySocket::SockFd, HubLink> listen_c;
    std::vector<PendingConnect> pending;
    // Hubs refused for want of a free socket place, logged once each.
    AddrLru<char> refused_ips{kMaxRememberedAddrs};
    AddrLru<Backoff> backoff{kMaxRememberedAddrs};
    int64_t next_sweep_ms = 0;
};

// The listener thread body on the process-wide registry and pipe; never
// returns.
void listen_hub_task();
// Starts listen_hub_task on its own thread, once per process.
void hub_listener_start();
