// Which channel a port name selects. Local serial ports are named "COM<n>"
// on Windows and are device paths on Linux ("/dev/ttyACM0", "/dev/ttyUSB0",
// pseudo-terminal slaves "/dev/pts/<n>"); network ports announced by hubs
// are "netPort_<device id>".
#pragma once
#include <string>

// "com" (any case) at the start, or a name of the platform's own device
// namespace (is_platform_device_name).
bool is_local_port_name(const std::string& port);
// Linux: "/dev/" at the start; Windows: no further names (one file per
// platform).
bool is_platform_device_name(const std::string& port);
// "netport" (any case) at the start.
bool is_net_port_name(const std::string& port);
