// Which channel a port name selects. Local serial ports are named "COM<n>"
// on some platforms and are device paths here ("/dev/ttyACM0",
// "/dev/ttyUSB0", pseudo-terminal slaves "/dev/pts/<n>"); network ports
// announced by hubs are "netPort_<device id>".
#pragma once
#include <string>

// "com" (any case) or "/dev/" at the start.
bool is_local_port_name(const std::string& port);
// "netport" (any case) at the start.
bool is_net_port_name(const std::string& port);
