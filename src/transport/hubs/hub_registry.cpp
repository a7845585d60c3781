/*
 * Merges the device lists of all hub connections into one table of ports, keyed by port name, from
 * which channels claim a port and look up its endpoint. A negative conn_status hides a port
 * without deleting it, so a claim survives a hub's short absence; forget_stale and trim delete
 * hidden, unclaimed entries later. A connection's name and IP should be set before its first list,
 * since update_port_fd stamps them on the ports. One mutex guards both maps, and the public
 * members take it themselves.
 */
#include "hub_registry.h"

#include <algorithm>

#include "wq_log.h"
#include "wq_time.h"

HubRegistry& listen_hub() {
    // Never destroyed: the listener thread and channels may outlive static
    // destruction at process exit.
    static HubRegistry* reg = new HubRegistry();
    return *reg;
}

// The caller must hold port_lock. Visible and claimed ports count towards total but are not
// erased, so the result can stay above keep: with keep 3, five matches and one removable, four
// remain.
template <class Pick>
void HubRegistry::trim(size_t keep, Pick pick) {
    std::vector<std::map<std::string, NetPort>::iterator> picked;
    size_t total = 0;
    for (auto it = net_ports_.begin(); it != net_ports_.end(); ++it) {
        if (!pick(it->second)) continue;
        ++total;
        if (it->second.conn_status < 0 && it->second.occi_char == nullptr) picked.push_back(it);
    }
    if (total <= keep) return;
    std::sort(picked.begin(), picked.end(),
              [](const auto& a, const auto& b) { return a->second.last_seen_ms < b->second.last_seen_ms; });
    // Oldest first. Erasing from a std::map leaves iterators to other elements valid, so the saved
    // ones can be used in turn.
    for (size_t i = 0; i < picked.size() && total > keep; ++i, --total) net_ports_.erase(picked[i]);
}

void HubRegistry::update_port_fd(sock_platform::SockFd supper_fd, const std::vector<NetPort>& vec_port) {
    const int64_t now = get_cur_time_ms();
    std::lock_guard<std::mutex> lk(port_lock);
    std::string hub_name, hub_ip;
    auto hn = hub_names.find(supper_fd);
    if (hn != hub_names.end()) {
        hub_name = hn->second.name;
        hub_ip = hn->second.ip;
    }
    // Hide everything from this connection first; the loop below brings back what is still listed.
    // A port missing from the new list stays hidden with its old last_seen_ms, and an empty list
    // hides them all.
    for (auto& kv : net_ports_) {
        if (kv.second.supper_fd == supper_fd) kv.second.conn_status = -1;
    }
    const size_t n = std::min(vec_port.size(), kMaxPortsPerHub);
    for (size_t i = 0; i < n; ++i) {
        NetPort np = vec_port[i];
        np.supper_fd = supper_fd;
        np.port_info.hub_name = hub_name;
        np.hub_ip = hub_ip;
        np.last_seen_ms = now;
        auto old = net_ports_.find(np.port_info.port);
        if (old != net_ports_.end()) {
            NetPort& cur = old->second;
            // Another hub's device: it stays where it is while that hub
            // serves it, and while a channel holds it.
            const bool same_hub =
                cur.supper_fd == supper_fd || (!hub_ip.empty() && cur.hub_ip == hub_ip);
            // Matching on IP as well as socket lets a reconnected hub take back its ports under a
            // new descriptor, even claimed ones.
            const bool kept = !same_hub && (cur.occi_char != nullptr || cur.conn_status >= 0);
            if (kept) {
                // Hubs repeat their lists, so remembering the refused connection keeps the message
                // from being logged each time.
                if (cur.refused_fd != supper_fd) {
                    cur.refused_fd = supper_fd;
                    WQ_LOG("device %s listed by hub %s is kept on its first hub\n\n", np.port_info.port.c_str(),
                           hub_name.c_str());
                }
                continue;
            }
            // The fresh entry replaces the old one whole; without this copy a port in use would
            // look free to a second channel.
            np.occi_char = cur.occi_char;
        }
        net_ports_[np.port_info.port] = std::move(np);
    }
    // Runs before the global limit so that a hub with ever-changing ids loses its own old entries
    // first.
    trim(kMaxPortsPerHub, [&](const NetPort& p) { return p.supper_fd == supper_fd; });
    trim(kMaxNetPorts, [](const NetPort&) { return true; });
}

void HubRegistry::set_hub_name(sock_platform::SockFd fd, const std::string& name, const std::string& ip) {
    std::lock_guard<std::mutex> lk(port_lock);
    hub_names[fd] = Hub{name, ip};
}

void HubRegistry::remove_hub(sock_platform::SockFd fd) {
    const int64_t now = get_cur_time_ms();
    std::lock_guard<std::mutex> lk(port_lock);
    hub_names.erase(fd);
    for (auto& kv : net_ports_) {
        if (kv.second.supper_fd != fd) continue;
        // Socket numbers get reused; a later connection with the same number would otherwise pass
        // as the owner of these ports. hub_ip is kept, so the hub can reclaim them, and
        // last_seen_ms starts the forgetting period.
        kv.second.supper_fd = sock_platform::kInvalidSock;
        kv.second.conn_status = -1;
        kv.second.last_seen_ms = now;
    }
}

void HubRegistry::forget_stale(int64_t now_ms) {
    std::lock_guard<std::mutex> lk(port_lock);
    for (auto it = net_ports_.begin(); it != net_ports_.end();) {
        const NetPort& p = it->second;
        // Ports whose connection is gone and ports merely hidden by a live one have separate
        // periods. A claimed port is kept however old it is.
        const int64_t keep =
            p.supper_fd == sock_platform::kInvalidSock ? kGoneHubPortForgetMs : kHiddenPortForgetMs;
        if (p.conn_status < 0 && p.occi_char == nullptr && now_ms - p.last_seen_ms > keep)
            it = net_ports_.erase(it);
        else
            ++it;
    }
}

size_t HubRegistry::size() {
    std::lock_guard<std::mutex> lk(port_lock);
    return net_ports_.size();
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
    // Comes from the connections, not the ports, so a hub without devices is included and two hubs
    // with the same name appear twice.
    for (const auto& kv : hub_names) out.push_back(kv.second.name);
    return out;
}

HubRegistry::Claim HubRegistry::claim(const std::string& port_name, const SerialNet* owner) {
    std::lock_guard<std::mutex> lk(port_lock);
    auto it = net_ports_.find(port_name);
    // Hidden is tested before taken, so a claimed port whose hub is away reports absent.
    if (it == net_ports_.end() || it->second.conn_status < 0) return Claim::absent;
    if (it->second.occi_char != nullptr) return Claim::taken;
    // owner must not be null, since null marks a free port. A second claim by the same owner gets
    // taken.
    it->second.occi_char = owner;
    return Claim::ok;
}

void HubRegistry::release(const std::string& port_name, const SerialNet* owner) {
    std::lock_guard<std::mutex> lk(port_lock);
    auto it = net_ports_.find(port_name);
    // Only the holder can free the port, and this works while it is hidden. A release by anyone
    // else changes nothing.
    if (it != net_ports_.end() && it->second.occi_char == owner) it->second.occi_char = nullptr;
}

bool HubRegistry::endpoint(const std::string& port_name, std::string& ip, uint16_t& tcp_port) {
    std::lock_guard<std::mutex> lk(port_lock);
    auto it = net_ports_.find(port_name);
    // Does not look at claims; on false, ip and tcp_port are left as they were.
    if (it == net_ports_.end() || it->second.conn_status < 0) return false;
    ip = it->second.ip;
    tcp_port = it->second.port;
    return true;
}

// Unlike endpoint, this also finds hidden ports. The caller gets a copy that later updates do not
// touch.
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

// The free functions from here on act on the process-wide registry.
void update_port_fd(sock_platform::SockFd supper_fd, const std::vector<NetPort>& vec_port) {
    listen_hub().update_port_fd(supper_fd, vec_port);
}
std::vector<PortInfoAb> hub_net_ports() { return listen_hub().net_ports(); }
std::vector<PortInfoAb> hub_net_ports(const std::string& hub_name) {
    return listen_hub().net_ports(hub_name);
}
std::vector<std::string> hub_net_hubs() { return listen_hub().net_hubs(); }
