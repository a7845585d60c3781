// USB vendor and product ids carried in a port's hardware id text.
#pragma once
#include <cstdint>
#include <string>

// The box's USB identity.
constexpr uint32_t kBoxUsbVendorId = 0x303A;
constexpr uint32_t kBoxUsbProductId = 0x4001;

// Finds the first "VID_<hex>&PID_<hex>" in `hardware_id` (digits of either
// case) and reads both numbers. False when there is none or a number has
// more than 16 digits.
bool parse_usb_ids(const std::string& hardware_id, uint64_t* vid, uint64_t* pid);

// True when the hardware id names the box's vendor and product.
bool is_box_hardware_id(const std::string& hardware_id);
