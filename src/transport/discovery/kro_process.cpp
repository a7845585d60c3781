/*
 * Builds the context either from parts it owns or from references to the process-wide ones that
 * other layers hand out; in both cases the MAC registry and the device tables are members of the
 * context itself.
 */
#include "kro_process.h"

#include <memory>
#include <utility>

KroProcess::KroProcess()
    : m_runtime(RuntimeProcess::get()),
      m_own_ports(std::make_unique<OpenPortSet>()),
      m_open_ports(*m_own_ports),
      m_devices(m_macs),
      m_own_hubs(std::make_unique<HubRegistry>()),
      m_own_pipe(std::make_unique<GMsgPIPE>()),
      m_hubs(*m_own_hubs),
      m_pipe(*m_own_pipe) {}

KroProcess::KroProcess(ProcessWide)
    : m_runtime(RuntimeProcess::get()),
      m_open_ports(OpenPortSet::process()),
      m_devices(m_macs),
      m_hubs(listen_hub()),
      m_pipe(*GMsgPIPE::get_ins()) {}

KroProcess& KroProcess::get() {
    // Leaked on purpose: usable until the very end of the process.
    static KroProcess* process = new KroProcess(ProcessWide{});
    return *process;
}

void KroProcess::set_port_override(PortLister fn) {
    std::lock_guard<std::mutex> lk(m_override_lock);
    m_override = std::move(fn);
}

// Returns a copy, so the caller can run the function after the lock is released.
KroProcess::PortLister KroProcess::port_override() {
    std::lock_guard<std::mutex> lk(m_override_lock);
    return m_override;
}

// The process-wide accessors of the parts.
DeviceTables& DeviceTables::get() { return KroProcess::get().devices(); }
