// Head state as the box reports it: connection notices (command 1033) and the
// head fields of box descriptions.
#include <cstdio>
#include <string>

#include "handle_log.h"
#include "handle_worker.h"
#include "head_identity.h"
#include "handle_facts.h"
#include "handle_link.h"
#include "kro_process.h"
#include "mac_registry.h"
#include "q5_framer.h"
#include "text_cmd.h"

void HandleWorker::on_conn_notice(const Q5FrameView& frame) {
    bool connected = false;
    if (q5_conn_view(frame, &connected)) set_head_conn(connected);  // a too short notice is ignored
}

// Runs the callback while holding the lock, so a registration on another thread waits until the
// change has been reported. A state equal to the stored one returns without a callback, which lets
// callers pass the same state repeatedly.
void HandleWorker::set_head_conn(bool conn) {
    std::lock_guard<std::recursive_mutex> lk(m_link.conn_notify_lock);
    if (m_link.head_connected.load() == conn) return;
    m_link.head_connected = conn;
    if (conn) {
        FuncKroRecorderConnected cb = m_callbacks.head_conn.load();
        if (cb != nullptr) cb(m_self);
    } else {
        FuncKroRecorderDisconnected cb = m_callbacks.head_disconn.load();
        if (cb != nullptr) cb(m_self);
    }
}

void HandleWorker::on_box_description(const AtBoxInfo& desc) {
    // A description without the connection field keeps the stored state, so the final
    // set_head_conn call then changes nothing.
    const bool conn = desc.has_conn_state ? desc.conn_state : m_link.head_connected.load();
    const int32_t type = desc.head_type;
    const std::string& mac_text = desc.head_mac;
    const KroMac mac = head_mac_from_text(mac_text);

    if (type != 0 && type != m_link.head_type.load()) {
        char box_hex[24];
        // A 64-bit value needs at most 16 hex digits plus the terminator, so 24 bytes are enough.
        snprintf(box_hex, sizeof box_hex, "%llx", static_cast<unsigned long long>(m_box_mac));
        const std::string text = std::string(__FILE__) + ":" + std::to_string(__LINE__) +
                                 ":run time dev type chg" + box_hex;
        HLOG("serial_task", "%s\n", text.c_str());
    }

    const KroMac old_mac = m_link.head_mac.load();
    // Text that is no MAC converts to 0 and counts as a change too: the head is then stored with
    // an empty name and id.
    if (mac != old_mac) {
        HLOG("serial_task", "handle->mheadMac modify %llx to %llx\n", static_cast<unsigned long long>(old_mac),
             static_cast<unsigned long long>(mac));
        m_link.head_type = type;
        m_link.head_mac = mac;
        const KroName name = head_name_for(type, mac_text);
        DeviceDescription d;
        d.mac = mac_text;
        if (mac != 0) {
            d.id = head_id_for(mac_text);
            d.name = name.str;
            KroProcess::get().macs().put(mac, mac_text, d.id);
        }
        m_facts.pin_head(mac);
        m_facts.set_head(name, d);
        // When head A gives way to head B while connected, the application hears a disconnect and
        // then a connect, both after B's data is stored. In the other cases the call below reports
        // the single change, if there is one.
        if (conn && m_link.head_connected.load()) {
            // Another head took the place of a connected one.
            set_head_conn(false);
            set_head_conn(true);
        }
    }
    set_head_conn(conn);
}
