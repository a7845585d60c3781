// Process-wide registry of the ports that network hubs announce: one NetPort
// per device, with the TCP endpoint serving its byte stream, and the names of
// the hubs currently connected. Every access takes port_lock, held only for
// the map operation (never across network I/O).
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "port_info.h"
#include "sock_platform.h"

class SerialNet;

struct NetPort {
    PortInfoAb port_info;
    // As the hub reported it; -1 when not reported or the hub is gone. Only
    // ports with 0 or more are listed or can be opened.
    int32_t conn_status = -1;
    // The network channel that has claimed the port, or null.
    const SerialNet* occi_char = nullptr;
    std::string ip;     // device endpoint
    uint16_t port = 0;  // device endpoint
    // The hub connection that reported the port; invalid once that hub is
    // gone.
    sock_platform::SockFd supper_fd = sock_platform::kInvalidSock;
    // Address of that hub (empty when unknown): a hub that reconnects is
    // the same hub.
    std::string hub_ip;
    // Monotonic ms: when a list last named the port, or when its hub went.
    int64_t last_seen_ms = 0;
    // The last other hub whose claim on this device id was refused (logged
    // once per claimant).
    sock_platform::SockFd refused_fd = sock_platform::kInvalidSock;
};

// What one peer can make the registry hold. A hub's list fits in 4096
// bytes, so a real hub names far fewer devices than these.
constexpr size_t kMaxPortsPerHub = 128;
constexpr size_t kMaxNetPorts = 4096;
// A hidden port (not in its hub's last list) is forgotten after this long;
// the ports of a hub that is gone, sooner. A port a channel holds stays.
constexpr int64_t kHiddenPortForgetMs = 5 * 60 * 1000;
constexpr int64_t kGoneHubPortForgetMs = 60 * 1000;

class HubRegistry {
public:
    enum class Claim { ok, absent, taken };

    // Replaces what one hub connection reported: its earlier ports are
    // hidden (status -1), then every given port is stored whole under its
    // name with this connection and the hub's name. A claim held on a port
    // survives the refresh, so a box in use cannot be opened twice.
    // A device id that another hub (another address) lists and serves is
    // not taken over: the first hub keeps it and the conflict is logged; a
    // port a channel holds keeps its hub. At most kMaxPortsPerHub ports per
    // hub are kept (the longest unseen hidden ones go first).
    void update_port_fd(sock_platform::SockFd supper_fd, const std::vector<NetPort>& vec_port);

    // ip: the hub's address, which tells a hub that reconnected (same
    // address) from another hub.
    void set_hub_name(sock_platform::SockFd fd, const std::string& name, const std::string& ip = std::string());
    // The hub is gone: its ports (already hidden) no longer belong to the
    // connection, whose handle the system may reuse.
    void remove_hub(sock_platform::SockFd fd);
    // Forgets hidden unclaimed ports unseen for too long (see the constants).
    void forget_stale(int64_t now_ms);
    // Ports held now, hidden ones included.
    size_t size();

    // Listed ports (status >= 0) in port-name order, all or of one hub.
    std::vector<PortInfoAb> net_ports();
    std::vector<PortInfoAb> net_ports(const std::string& hub_name);
    // Connected hubs' names in ascending order of their connection handle.
    std::vector<std::string> net_hubs();

    // For the network channel. claim(): sets the marker when the port is
    // listed and unclaimed. release(): clears it when `owner` holds it.
    Claim claim(const std::string& port_name, const SerialNet* owner);
    void release(const std::string& port_name, const SerialNet* owner);
    // Endpoint of a listed port; false when absent or hidden.
    bool endpoint(const std::string& port_name, std::string& ip, uint16_t& tcp_port);
    // A copy of the entry; false when absent.
    bool find(const std::string& port_name, NetPort& out);

    // Forgets everything (tests).
    void clear();

private:
    struct Hub {
        std::string name;
        std::string ip;
    };
    // Under port_lock: drops the hidden unclaimed ports `pick` selects,
    // longest unseen first, until `keep` of the selected remain.
    template <class Pick>
    void trim(size_t keep, Pick pick);

    std::mutex port_lock;
    std::map<std::string, NetPort> net_ports_;
    std::map<sock_platform::SockFd, Hub> hub_names;
};

// The process's registry (see KroProcess).
HubRegistry& listen_hub();

// Shorthands on the process-wide registry.
void update_port_fd(sock_platform::SockFd supper_fd, const std::vector<NetPort>& vec_port);
std::vector<PortInfoAb> hub_net_ports();
std::vector<PortInfoAb> hub_net_ports(const std::string& hub_name);
std::vector<std::string> hub_net_hubs();
