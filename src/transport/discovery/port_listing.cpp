#include "port_listing.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "hub_listener.h"
#include "hub_registry.h"
#include "kro_process.h"
#include "wq_log.h"

void set_local_port_override(std::function<std::vector<PortInfoAb>()> fn) {
    KroProcess::get().set_port_override(std::move(fn));
}

std::vector<PortInfoAb> list_local_ports() {
    const KroProcess::PortLister fn = KroProcess::get().port_override();
    // Called outside the lock: the override may take its time or list again.
    std::vector<PortInfoAb> ports = fn ? fn() : list_platform_ports();
    for (PortInfoAb& p : ports) {
        p.hub_name = kLocalHubName;
        p.slot_id = 0;
    }
    return ports;
}

ListSerialPort::ListSerialPort() {
    // Network ports: hubs are heard from the first listing that wants them.
    wq_trace_out(__func__, "net port start\n");
    hub_listener_start();
}

ListSerialPort& ListSerialPort::get_instance() {
    static ListSerialPort instance;
    return instance;
}

std::vector<PortInfoAb> ListSerialPort::list_ports() {
    // The listed ports of every hub go first.
    std::vector<PortInfoAb> ports = hub_net_ports();
    std::vector<PortInfoAb> local = list_local_ports();
    ports.insert(ports.end(), std::make_move_iterator(local.begin()),
                 std::make_move_iterator(local.end()));
    return ports;
}

std::vector<PortInfoAb> ListSerialPort::list_ports(const std::string& hub_name) {
    if (hub_name == kLocalPortsSelector) {
        return list_local_ports();
    }
    return hub_net_ports(hub_name);
}
