/*
 * Keeps the ports that network hubs announce in one table keyed by port name, next to the name of
 * each hub connection. A hub is named first, then its port lists come in, and listings and claims
 * work on the result. A port that drops off a list stays in the table with a negative status,
 * which keeps its owner. The methods share one non-recursive lock, so none may call another while
 * holding it.
 */
#include "hub_registry.h"

HubRegistry& listen_hub() {
    // Never destroyed: the listener thread and channels may outlive static
    // destruction at process exit.
    static HubRegistry* reg = new HubRegistry();
    return *reg;
}

void HubRegistry::update_port_fd(sock_platform::SockFd supper_fd, const std::vector<NetPort>& vec_port) {
    std::lock_guard<std::mutex> lk(port_lock);
    std::string hub_name;
    auto hn = hub_names.find(supper_fd);
    if (hn != hub_names.end()) hub_name = hn->second;
    // Everything this connection listed before counts as gone until the new list names it again:
    // after A and B, a list of B alone leaves A at -1. An empty list therefore disconnects all its
    // ports.
    for (auto& kv : net_ports_) {
        if (kv.second.supper_fd == supper_fd) kv.second.conn_status = -1;
    }
    for (const NetPort& p : vec_port) {
        NetPort np = p;
        np.supper_fd = supper_fd;
        np.port_info.hub_name = hub_name;
        auto old = net_ports_.find(np.port_info.port);
        // The new entry replaces the old one whole, so the owner is carried over; otherwise a
        // repeated list would let a second owner claim a port in use.
        np.occi_char = old != net_ports_.end() ? old->second.occi_char : nullptr;
        net_ports_[np.port_info.port] = std::move(np);
    }
}

void HubRegistry::set_hub_name(sock_platform::SockFd fd, const std::string& name) {
    std::lock_guard<std::mutex> lk(port_lock);
    hub_names[fd] = name;
}

// Forgets only the name. Port entries keep their status, so update_port_fd needs an empty list as
// well when the connection ends.
void HubRegistry::remove_hub(sock_platform::SockFd fd) {
    std::lock_guard<std::mutex> lk(port_lock);
    hub_names.erase(fd);
}

std::vector<PortInfoAb> HubRegistry::net_ports() {
    std::lock_guard<std::mutex> lk(port_lock);
    std::vector<PortInfoAb> out;
    for (const auto& kv : net_ports_) {
        if (kv.second.conn_status >= 0) out.push_back(kv.second.port_info);
    }
    return out;
}

std::vector<PortInfoAb> HubRegistry::net_ports(const std::string& hub_name) {
    std::lock_guard<std::mutex> lk(port_lock);
    std::vector<PortInfoAb> out;
    for (const auto& kv : net_ports_) {
        if (kv.second.conn_status >= 0 && kv.second.port_info.hub_name == hub_name)
            out.push_back(kv.second.port_info);
    }
    return out;
}

std::vector<std::string> HubRegistry::net_hubs() {
    std::lock_guard<std::mutex> lk(port_lock);
    std::vector<std::string> out;
    for (const auto& kv : hub_names) out.push_back(kv.second);
    return out;
}

HubRegistry::Claim HubRegistry::claim(const std::string& port_name, const SerialNet* owner) {
    std::lock_guard<std::mutex> lk(port_lock);
    auto it = net_ports_.find(port_name);
    if (it == net_ports_.end() || it->second.conn_status < 0) return Claim::absent;
    if (it->second.occi_char != nullptr) return Claim::taken;
    it->second.occi_char = owner;
    return Claim::ok;
}

// Ignores a caller that is not the current owner. The status is not checked, so a disconnected
// port can be released too.
void HubRegistry::release(const std::string& port_name, const SerialNet* owner) {
    std::lock_guard<std::mutex> lk(port_lock);
    auto it = net_ports_.find(port_name);
    if (it != net_ports_.end() && it->second.occi_char == owner) it->second.occi_char = nullptr;
}

bool HubRegistry::endpoint(const std::string& port_name, std::string& ip, uint16_t& tcp_port) {
    std::lock_guard<std::mutex> lk(port_lock);
    auto it = net_ports_.find(port_name);
    if (it == net_ports_.end() || it->second.conn_status < 0) return false;
    ip = it->second.ip;
    tcp_port = it->second.port;
    return true;
}

// Unlike endpoint, this also finds a port marked as disconnected.
bool HubRegistry::find(const std::string& port_name, NetPort& out) {
    std::lock_guard<std::mutex> lk(port_lock);
    auto it = net_ports_.find(port_name);
    if (it == net_ports_.end()) return false;
    out = it->second;
    return true;
}

void HubRegistry::clear() {
    std::lock_guard<std::mutex> lk(port_lock);
    net_ports_.clear();
    hub_names.clear();
}

void update_port_fd(sock_platform::SockFd supper_fd, const std::vector<NetPort>& vec_port) {
    listen_hub().update_port_fd(supper_fd, vec_port);
}
std::vector<PortInfoAb> hub_net_ports() { return listen_hub().net_ports(); }
std::vector<PortInfoAb> hub_net_ports(const std::string& hub_name) {
    return listen_hub().net_ports(hub_name);
}
std::vector<std::string> hub_net_hubs() { return listen_hub().net_hubs(); }
