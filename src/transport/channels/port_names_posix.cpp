// Local serial ports here are device paths.
#include "port_names.h"

bool is_platform_device_name(const std::string& port) { return port.compare(0, 5, "/dev/") == 0; }
