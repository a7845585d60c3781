// Box commands: each checks the state the worker keeps, writes one command
// text and sets the handle's own bookkeeping. None waits for the box's
// answer; the effect shows later through the worker's reports.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "data_trans.h"
#include "handle_log.h"
#include "kro_handle.h"
#include "text_cmd.h"

namespace {

bool is_hex_text(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// Printable single-byte characters and UTF-8 sequences are fine in a name;
// control characters could end the command line early.
bool is_safe_name(const std::string& name) {
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

E_KroSdkStatus KroHandleCpp::start_acq() {
    wq_trace_out(__func__, "start_acq run\n");
    if (m_link.head_type.load() == 0 || !m_link.box_connected.load() || !m_link.head_connected.load())
        return e_kro_sdk_error;
    m_link.acquisition_wanted = false;
    const bool written = write_command("start_acq", __LINE__, kAtStartAcq);
    if (written) {
        const uint32_t timeout = m_data_timeout_ms.load();
        if (timeout != kNoDataTimeout) {
            s_watchdog_set_timeout(&m_link.data_timeout_wdg, timeout);
            s_watchdog_feed(&m_link.data_timeout_wdg);
            s_watchdog_set_en(&m_link.data_timeout_wdg, true);
        } else {
            s_watchdog_set_en(&m_link.data_timeout_wdg, false);
        }
        m_link.acquisition_wanted = true;
        m_link.wake();  // it may be sleeping between looks at an idle channel
    }
    const E_KroSdkStatus result = written ? e_kro_sdk_ok : e_kro_sdk_error;
    wq_trace_out(__func__, "start_acq run state %d\n", static_cast<int>(result));
    return result;
}

E_KroSdkStatus KroHandleCpp::stop_acq() {
    write_command("stop_acq", __LINE__, kAtStopAcq);
    m_link.acquisition_wanted = false;
    s_watchdog_set_en(&m_link.data_timeout_wdg, false);
    return e_kro_sdk_ok;
}

E_KroSdkStatus KroHandleCpp::hw_restart() {
    if (!m_link.box_connected.load()) return e_kro_sdk_error;
    return write_command("hw_restart", __LINE__, kAtSysRestart) ? e_kro_sdk_ok : e_kro_sdk_error;
}

E_KroSdkStatus KroHandleCpp::bind_recorder(int dev_type, const KroMacStr* mac) {
    if (mac == nullptr) return e_kro_sdk_invalid_arg;
    const size_t len = strnlen(mac->str, sizeof(mac->str));
    // Twelve hexadecimal digits: anything else is no head MAC and could carry
    // characters that end the command line.
    if (len != 12 || !is_hex_text(mac->str, len)) return e_kro_sdk_invalid_arg;
    if (!m_link.box_connected.load() || m_link.acquisition_wanted.load()) return e_kro_sdk_error;

    const std::string mac_text(mac->str, len);
    const std::string text = at_cmd_bind_head(dev_type, mac_text);
    if (static_cast<int>(char2uint8(mac_text[2], mac_text[3])) != dev_type)
        HLOG("bind_recorder", "%x %s\n", static_cast<unsigned>(dev_type), text.c_str());
    return write_command("bind_recorder", __LINE__, text) ? e_kro_sdk_ok : e_kro_sdk_error;
}

E_KroSdkStatus KroHandleCpp::set_name(const std::string& name) {
    if (!is_safe_name(name)) return e_kro_sdk_invalid_arg;
    if (!m_link.box_connected.load()) return e_kro_sdk_error;
    const std::string text = at_cmd_ble_name(name);
    if (text.empty()) return e_kro_sdk_invalid_arg;
    if (!write_command("set_name", __LINE__, text)) return e_kro_sdk_error;
    m_facts.set_box_name("box-" + name);
    return e_kro_sdk_ok;
}
