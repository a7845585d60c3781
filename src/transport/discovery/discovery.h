// Box discovery: lists the candidate ports, probes every port with the box's
// USB identity that no handle holds, and records every box that answers with
// its description in the device tables and the MAC registry.
#pragma once
#include <map>
#include <set>
#include <string>

#include "KroSDK.h"

// One discovery pass on the calling thread. With is_all, every listed port
// (hub_name ignored); otherwise the ports of ListSerialPort::list_ports(hub_name).
// Returns port name -> box, in port-name byte order: every port that answered
// as a box or is held by an open handle. Never fails; a port whose probe
// fails is logged and left out.
std::map<std::string, KroDevice> update_all_devices(std::string hub_name, bool is_all);

// Registers the box whose probe reply `reply` came from port `info` (MAC
// texts and discovery record) and returns its record; false when the reply
// carries no usable description. The reply is whatever the port sent.
struct PortInfoAb;
bool register_box(const PortInfoAb& info, const std::string& reply, KroDevice* out,
                  const std::set<std::string>* listed = nullptr);

// Box identifier as registered: a leading "04" becomes "21".
std::string box_id_for_registry(const std::string& box_id);
