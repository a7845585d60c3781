// Head state as the box reports it: connection notices (command 1033) and the
// head fields of box descriptions.
#include <cstdio>
#include <string>

#include "handle_log.h"
#include "handle_worker.h"
#include "head_identity.h"
#include "kro_handle.h"
#include "mac_registry.h"
#include "q5_framer.h"
#include "text_cmd.h"

void HandleWorker::on_conn_notice(const Q5FrameView& frame) {
    bool connected = false;
    if (q5_conn_view(frame, &connected)) set_head_conn(connected);  // a too short notice is ignored
}

void HandleWorker::set_head_conn(bool conn) {
    std::lock_guard<std::recursive_mutex> lk(h.conn_notify_lock);
    if (h.kro_conn_state.load() == conn) return;
    h.kro_conn_state = conn;
    if (conn) {
        FuncKroRecorderConnected cb = h.kro_func_conn.load();
        if (cb != nullptr) cb(&h);
    } else {
        FuncKroRecorderDisconnected cb = h.kro_func_disconn.load();
        if (cb != nullptr) cb(&h);
    }
}

void HandleWorker::on_box_description(const AtBoxInfo& desc) {
    const bool conn = desc.has_conn_state ? desc.conn_state : h.kro_conn_state.load();
    const int32_t type = desc.head_type;
    const std::string& mac_text = desc.head_mac;
    const KroMac mac = head_mac_from_text(mac_text);

    if (type != 0 && type != h.head_type.load()) {
        char box_hex[24];
        snprintf(box_hex, sizeof box_hex, "%llx", static_cast<unsigned long long>(h.mboxMac));
        const std::string text = std::string(__FILE__) + ":" + std::to_string(__LINE__) +
                                 ":run time dev type chg" + box_hex;
        HLOG("serial_task", "%s\n", text.c_str());
    }

    const KroMac old_mac = h.mheadMac.load();
    if (mac != old_mac) {
        HLOG("serial_task", "handle->mheadMac modify %llx to %llx\n", static_cast<unsigned long long>(old_mac),
             static_cast<unsigned long long>(mac));
        h.head_type = type;
        h.mheadMac = mac;
        const KroName name = head_name_for(type, mac_text);
        h.set_head_name(name);
        DeviceDescription d;
        d.mac = mac_text;
        if (mac != 0) {
            d.id = head_id_for(mac_text);
            d.name = name.str;
            mac_registry_put(mac, mac_text, d.id);
        }
        h.pin_head(mac);
        h.set_head_description(d);
        if (conn && h.kro_conn_state.load()) {
            // Another head took the place of a connected one.
            set_head_conn(false);
            set_head_conn(true);
        }
    }
    set_head_conn(conn);
}
