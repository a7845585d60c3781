/*
 * Sorts port names into local and tunnelled ones by their prefix, ignoring case, so "COM3" and
 * "com3" are treated alike.
 */
#include "port_names.h"

#include <cctype>
#include <cstring>

namespace {
bool starts_with_icase(const std::string& text, const char* key) {
    size_t n = std::strlen(key);
    // Without this check the loop would index past the end of a shorter text.
    if (text.size() < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(key[i]))) {
            return false;
        }
    }
    return true;
}
}  // namespace

bool is_local_port_name(const std::string& port) {
    return starts_with_icase(port, "com") || is_platform_device_name(port);
}

bool is_net_port_name(const std::string& port) { return starts_with_icase(port, "netport"); }
