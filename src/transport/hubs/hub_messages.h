// The messages the hub listener understands, parsed without any I/O:
// announcements received on UDP port 54366 and device lists received on a
// hub connection.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hub_registry.h"

// "MRWQKROUSBHUB" + JSON {"ip", "port", "hub_id"?} + CR LF NUL.
constexpr const char* hub_adv_prefix = "MRWQKROUSBHUB";
// "MRWQKROSDKSOCK" + JSON {"ip", "port"} + CR LF NUL.
constexpr const char* consumer_adv_prefix = "MRWQKROSDKSOCK";
// Ends every announcement and every device list.
constexpr const char hub_msg_terminator[3] = {'\r', '\n', '\0'};
// Longest datagram accepted on the announcement port.
constexpr size_t hub_max_datagram = 1024;
// Longest device list, terminator included.
constexpr size_t hub_max_list = 4096;
// Longest hub name; a longer "hub_id" is replaced by the hub's IP text.
constexpr size_t hub_max_name = 20;
// Longest device id.
constexpr size_t hub_max_device_id = 99;
// Bytes a hub may send without a terminator before its connection is
// dropped: one over-long list is skipped, a stream that never ends is not
// followed for ever.
constexpr size_t hub_max_unterminated = 16 * hub_max_list;

struct HubAnnouncement {
    std::string ip;
    uint16_t port = 0;
    std::string name;  // "hub_id" when present and short enough, else ip
};

struct ConsumerAnnouncement {
    std::string ip;
    uint16_t port = 0;
};

// false for anything that is not a well-formed announcement of that kind
// (wrong prefix or end, unparsable JSON, missing "ip", a port that is not a
// whole number 1..65535).
bool parse_hub_announcement(const uint8_t* data, size_t len, HubAnnouncement& out);
bool parse_consumer_announcement(const uint8_t* data, size_t len, ConsumerAnnouncement& out);

// The ports of one device-list text (without terminator). Elements that
// fail a check are left out; an unparsable text or one without a "devices"
// array gives an empty list. supper_fd and hub names are left unset.
std::vector<NetPort> parse_device_list(const char* text, size_t len);
// The same; returns whether the text is a device list at all (a JSON object
// with a "devices" array, possibly without a valid element).
bool parse_device_list(const char* text, size_t len, std::vector<NetPort>& out);

// Cuts the byte stream of a hub connection into device-list messages. A
// message that cannot fit (with its terminator) in hub_max_list bytes is
// dropped up to its terminator, after which the stream is followed again.
class DeviceListFramer {
public:
    // Appends received bytes and calls on_message with every complete
    // message (terminator removed). Returns how many messages were dropped
    // as too long.
    size_t push(const uint8_t* data, size_t len, const std::function<void(const std::string&)>& on_message);
    // Bytes of an unfinished message kept for the next push.
    size_t pending() const { return buf.size(); }
    // The current message has gone on for more than hub_max_unterminated
    // bytes without a terminator: the peer is not sending device lists.
    bool overrun() const { return unterminated > hub_max_unterminated; }

private:
    std::string buf;
    bool discarding = false;  // inside an over-long message
    size_t unterminated = 0;  // bytes since the last terminator
};
