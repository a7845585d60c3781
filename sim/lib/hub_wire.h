// What a hub puts on the wire: its announcement datagram and its device-list
// messages. Both are a JSON object between a fixed head and the three bytes
// CR, LF, NUL.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kro_sim {

// Announcements go to this UDP port.
constexpr uint16_t k_hub_announce_port = 54366;
constexpr const char* k_hub_announce_head = "MRWQKROUSBHUB";
// Ends announcements and device lists.
extern const std::string k_hub_msg_end;
// A device list and its end must fit in this many bytes.
constexpr size_t k_hub_max_list = 4096;
// USB identity a box reports through the hub.
constexpr int k_box_usb_vid = 0x303A;
constexpr int k_box_usb_pid = 0x4001;

// One element of "devices".
struct HubDeviceEntry {
    int vid = k_box_usb_vid;
    int pid = k_box_usb_pid;
    std::string id;        // the PC names the port "netPort_" + id
    int conn = 0;          // connection status; the PC lists ports with 0 or more
    int interface_no = 0;  // hub interface; the PC's slot is this + 1
    std::string ip;        // the device's TCP endpoint
    uint16_t port = 0;
};

// "MRWQKROUSBHUB" {"ip":..,"port":..,"hub_id":..} CR LF NUL; "hub_id" is
// left out when hub_id is empty.
std::string hub_announcement_bytes(const std::string& ip, uint16_t port, const std::string& hub_id);

// {"devices":[{"vid","pid","id","conn","interface","ip","port"}, ...]} CR LF NUL.
std::string hub_device_list_bytes(const std::vector<HubDeviceEntry>& devices);

// What a hub that serves a box to one PC at a time sends a second PC's
// tunnel before it closes it: {"refused":"busy","holder":<holder>} CR LF NUL,
// holder being the address of the PC that has the box.
std::string hub_tunnel_refusal_bytes(const std::string& holder);

}  // namespace kro_sim
