#include "port_listing.h"

#include <mutex>
#include <utility>

namespace {
std::mutex g_override_mtx;
std::function<std::vector<PortInfoAb>()> g_override;
}  // namespace

void set_local_port_override(std::function<std::vector<PortInfoAb>()> fn) {
    std::lock_guard<std::mutex> lk(g_override_mtx);
    g_override = std::move(fn);
}

std::vector<PortInfoAb> list_local_ports() {
    std::function<std::vector<PortInfoAb>()> fn;
    {
        std::lock_guard<std::mutex> lk(g_override_mtx);
        fn = g_override;
    }
    // Called outside the lock: the override may take its time or list again.
    std::vector<PortInfoAb> ports = fn ? fn() : list_platform_ports();
    for (PortInfoAb& p : ports) {
        p.hub_name = kLocalHubName;
        p.slot_id = 0;
    }
    return ports;
}

ListSerialPort::ListSerialPort() {
    // NETWORK PORTS: the hub listener starts here once it exists (print
    // "net port start\n" to standard output, then start the thread
    // "listen_hub_task").
}

ListSerialPort& ListSerialPort::get_instance() {
    static ListSerialPort instance;
    return instance;
}

std::vector<PortInfoAb> ListSerialPort::list_ports() {
    std::vector<PortInfoAb> ports;
    // NETWORK PORTS: the listed ports of every hub (net_ports()) go first.
    std::vector<PortInfoAb> local = list_local_ports();
    ports.insert(ports.end(), std::make_move_iterator(local.begin()),
                 std::make_move_iterator(local.end()));
    return ports;
}

std::vector<PortInfoAb> ListSerialPort::list_ports(const std::string& hub_name) {
    if (hub_name == kLocalPortsSelector) {
        return list_local_ports();
    }
    // NETWORK PORTS: net_ports(hub_name) answers here; no hub is heard yet.
    return {};
}
