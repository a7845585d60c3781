// Listing of the ports boxes may hang on: local serial ports of this machine
// and (with the hub listener) ports that network hubs announce.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "port_info.h"

// Test seam: replaces the platform's local port listing by `fn` (for example
// pseudo-terminals that play boxes). An empty fn restores the platform listing.
void set_local_port_override(std::function<std::vector<PortInfoAb>()> fn);

// The local serial ports, from the override when one is set, else from the
// platform (parallel ports left out). Each gets hub_name "PCUSB" and slot 0.
std::vector<PortInfoAb> list_local_ports();

// The platform's own listing, ignoring any override.
std::vector<PortInfoAb> list_platform_ports();

class ListSerialPort {
public:
    // Created once, thread-safely, on first use.
    static ListSerialPort& get_instance();

    // Every port: network ports of all hubs first, then the local ports.
    std::vector<PortInfoAb> list_ports();
    // "pc_usb_default": the local ports only; any other name: the network
    // ports of the hub of that name.
    std::vector<PortInfoAb> list_ports(const std::string& hub_name);

    ListSerialPort(const ListSerialPort&) = delete;
    ListSerialPort& operator=(const ListSerialPort&) = delete;

private:
    ListSerialPort();
};
