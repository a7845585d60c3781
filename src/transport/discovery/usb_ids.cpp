#include "usb_ids.h"

#include <cctype>

namespace {

// Reads the hexadecimal digits at `pos`; returns how many there were, 0 if
// none. `*value` is valid only for up to 16 digits.
size_t read_hex(const std::string& s, size_t pos, uint64_t* value) {
    size_t n = 0;
    uint64_t v = 0;
    while (pos + n < s.size() && std::isxdigit(static_cast<unsigned char>(s[pos + n]))) {
        if (n < 16) {
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[pos + n])));
            v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        ++n;
    }
    *value = v;
    return n;
}

}  // namespace

bool parse_usb_ids(const std::string& hardware_id, uint64_t* vid, uint64_t* pid) {
    static const std::string kVid = "VID_";
    static const std::string kPid = "&PID_";
    for (size_t at = hardware_id.find(kVid); at != std::string::npos;
         at = hardware_id.find(kVid, at + 1)) {
        uint64_t v = 0;
        uint64_t p = 0;
        size_t pos = at + kVid.size();
        size_t nv = read_hex(hardware_id, pos, &v);
        if (nv == 0 || hardware_id.compare(pos + nv, kPid.size(), kPid) != 0) {
            continue;
        }
        size_t np = read_hex(hardware_id, pos + nv + kPid.size(), &p);
        if (np == 0) {
            continue;
        }
        // The first match decides, as a pattern search would.
        if (nv > 16 || np > 16) {
            return false;
        }
        *vid = v;
        *pid = p;
        return true;
    }
    return false;
}

bool is_box_hardware_id(const std::string& hardware_id) {
    uint64_t vid = 0;
    uint64_t pid = 0;
    return parse_usb_ids(hardware_id, &vid, &pid) && vid == kBoxUsbVendorId &&
           pid == kBoxUsbProductId;
}
