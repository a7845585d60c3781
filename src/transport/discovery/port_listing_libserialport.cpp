// Local serial ports as the serial-port library lists them.
#include <libserialport.h>

#include <cstdio>

#include "port_listing.h"
#include "wq_log.h"

namespace {

// The library returns null for a text it does not have, and a std::string must not be built from
// null.
std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

// "USB\VID_hhhh&PID_hhhh[\serial]" for a USB port, the transport otherwise.
std::string hardware_id_of(const sp_port* p) {
    switch (sp_get_port_transport(p)) {
    case SP_TRANSPORT_USB: {
        int vid = 0;
        int pid = 0;
        if (sp_get_port_usb_vid_pid(p, &vid, &pid) != SP_OK) {
            // Without ids the text holds no "VID_", so is_box_hardware_id turns the port down.
            return "USB";
        }
        char ids[40];
        // The masks keep each id to four digits: 0x303A and 0x4001 give "USB\VID_303A&PID_4001",
        // 21 characters, well inside the buffer.
        std::snprintf(ids, sizeof ids, "USB\\VID_%04X&PID_%04X", vid & 0xFFFF, pid & 0xFFFF);
        std::string serial = text_or_empty(sp_get_port_usb_serial(p));
        return serial.empty() ? std::string(ids) : std::string(ids) + "\\" + serial;
    }
    case SP_TRANSPORT_BLUETOOTH:
        return "BTHENUM";
    default:
        return "ACPI";
    }
}

}  // namespace

std::vector<PortInfoAb> list_platform_ports() {
    std::vector<PortInfoAb> ports;
    sp_port** list = nullptr;
    if (sp_list_ports(&list) != SP_OK) {
        char* msg = sp_last_error_message();
        WQ_LOG("list serial ports fail %s\n\n", msg ? msg : "");
        // The message is allocated by the library and has to go back to it, after the log line has
        // used it.
        sp_free_error_message(msg);
        return ports;
    }
    for (size_t i = 0; list[i] != nullptr; ++i) {
        PortInfoAb info;
        info.port = text_or_empty(sp_get_port_name(list[i]));
        if (info.port.empty() || info.port.find("LPT") != std::string::npos) {
            continue;
        }
        info.description = text_or_empty(sp_get_port_description(list[i]));
        info.hardware_id = hardware_id_of(list[i]);
        info.hub_name = kLocalHubName;
        info.slot_id = 0;
        ports.push_back(std::move(info));
    }
    // Frees the port entries too; the texts kept in ports are copies by now.
    sp_free_port_list(list);
    return ports;
}
