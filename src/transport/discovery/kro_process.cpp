#include "kro_process.h"

#include <utility>

KroProcess::KroProcess() : m_devices(m_macs) {}

KroProcess& KroProcess::get() {
    // Leaked on purpose: usable until the very end of the process.
    static KroProcess* process = new KroProcess();
    return *process;
}

void KroProcess::set_port_override(PortLister fn) {
    std::lock_guard<std::mutex> lk(m_override_lock);
    m_override = std::move(fn);
}

KroProcess::PortLister KroProcess::port_override() {
    std::lock_guard<std::mutex> lk(m_override_lock);
    return m_override;
}

// The process-wide accessors of the parts.
DeviceTables& DeviceTables::get() { return KroProcess::get().devices(); }

HubRegistry& listen_hub() { return KroProcess::get().hubs(); }

GMsgPIPE* GMsgPIPE::get_ins() { return &KroProcess::get().pipe(); }
