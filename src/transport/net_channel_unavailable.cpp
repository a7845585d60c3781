// Placeholder until the network channel is built: a network port name is then
// as unknown as any other unknown name. The network channel replaces this
// file with its own make_net_channel.
#include <stdexcept>

#include "net_channel.h"

std::unique_ptr<ISerialAb> make_net_channel(const std::string& port, const Timeout& /*timeout*/) {
    throw std::invalid_argument("not limit porr" + port);
}
