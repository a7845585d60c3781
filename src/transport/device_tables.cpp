#include "device_tables.h"

std::map<std::string, KroDevice> connected_device_map;
std::map<KroMac, DeviceInfo> info_map;
