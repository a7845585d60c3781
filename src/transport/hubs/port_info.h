// The description of one port a box may be reached through.
#pragma once
#include <cstdint>
#include <string>

// Hub name that local serial ports carry.
constexpr const char* kLocalHubName = "PCUSB";
// Listing selector that asks for local ports only.
constexpr const char* kLocalPortsSelector = "pc_usb_default";

struct PortInfoAb {
    std::string port;         // name to open: local device path or "netPort_<id>"
    std::string description;  // human-readable name
    std::string hardware_id;  // carries "VID_hhhh&PID_hhhh" for a USB device
    std::string hub_name;     // kLocalHubName for a local port
    int32_t slot_id = 0;      // 0 for a local port; hub interface + 1 otherwise
};
