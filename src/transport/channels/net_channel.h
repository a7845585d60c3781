// Creates and opens the channel for a port that a network hub tunnels
// ("netPort_<device id>"). Raises the channel error kinds on failure.
#pragma once
#include <memory>
#include <string>

#include "claim_holder.h"
#include "i_serial_ab.h"

// The channel claims the port's endpoint on this computer in the name of `me`.
std::unique_ptr<ISerialAb> make_net_channel(const std::string& port, const Timeout& timeout, const ClaimHolder& me);
