// Local serial ports here are COM<n> only, which the common rule covers.
#include "port_names.h"

bool is_platform_device_name(const std::string&) { return false; }
