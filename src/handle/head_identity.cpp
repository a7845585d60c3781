/*
 * Turns head MAC text into a number, name and id, with one shared check in front so that the
 * registry helpers see only text yielding a non-zero MAC.
 */
#include "head_identity.h"

#include "mac_addr.h"
#include "mac_registry.h"

KroMac head_mac_from_text(const std::string& text) {
    return Mac_str_is_mac(text.c_str()) ? Mac_from_str(text.c_str()) : 0;
}

KroName head_name_for(int32_t head_type, const std::string& mac_text) {
    KroName name{};
    if (head_mac_from_text(mac_text) != 0) get_head_name(head_type, &name, mac_text);
    return name;
}

std::string head_id_for(const std::string& mac_text) {
    return head_mac_from_text(mac_text) != 0 ? get_head_id(mac_text) : std::string();
}
