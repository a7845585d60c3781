// Creates and opens the channel for a port that a network hub tunnels
// ("netPort_<device id>"). Raises the channel error kinds on failure.
#pragma once
#include <memory>
#include <string>

#include "i_serial_ab.h"

std::unique_ptr<ISerialAb> make_net_channel(const std::string& port, const Timeout& timeout);
