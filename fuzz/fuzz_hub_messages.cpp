// Everything the hub listener takes from the network: announcements on UDP
// 54366 and the device-list stream of a hub connection.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hub_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HubAnnouncement hub;
    parse_hub_announcement(data, size, hub);
    ConsumerAnnouncement consumer;
    parse_consumer_announcement(data, size, consumer);
    parse_device_list(reinterpret_cast<const char*>(data), size);

    // The same bytes as a TCP stream arriving in uneven pieces.
    DeviceListFramer framer;
    size_t pos = 0, step = 1;
    while (pos < size) {
        size_t n = std::min(step, size - pos);
        framer.push(data + pos, n, [](const std::string& msg) { parse_device_list(msg.data(), msg.size()); });
        pos += n;
        step = step * 3 + 1;
    }
    return 0;
}
