/*
 * Installs a process-wide override of the local port listing that answers from a mutex-guarded
 * list of boxes and extra ports. The constructor fills that state before setting the override, and
 * add appends to it later. Both the override and list build their result through list_state, so
 * the two agree.
 */
#include "sim_ports.h"

#include "port_listing.h"

namespace kro_sim {

SimPorts::SimPorts(const std::vector<BoxSim*>& boxes, std::vector<PortInfoAb> extra)
    : m_state(std::make_shared<State>()) {
    for (BoxSim* b : boxes) m_state->entries.push_back(Entry{b, ""});
    m_state->extra = std::move(extra);
    // The override holds a weak reference, so a listing call made after the state is gone gets an
    // empty list instead of freed memory.
    std::weak_ptr<State> weak = m_state;
    set_local_port_override([weak] {
        const auto s = weak.lock();
        return s ? list_state(*s) : std::vector<PortInfoAb>{};
    });
}

SimPorts::~SimPorts() { set_local_port_override(nullptr); }

void SimPorts::add(BoxSim* box, const std::string& hardware_id) {
    std::lock_guard<std::mutex> lk(m_state->mu);
    m_state->entries.push_back(Entry{box, hardware_id});
}

std::vector<PortInfoAb> SimPorts::list() const { return list_state(*m_state); }

PortInfoAb SimPorts::port_info(const BoxSim& box, const std::string& hardware_id) {
    PortInfoAb p;
    const std::string mac = box.box_mac();
    p.port = box.port_name();
    p.description = "KroSDK box simulator (" + p.port + ")";
    p.hardware_id = hardware_id.empty() ? "USB\\VID_303A&PID_4001\\" + mac : hardware_id;
    p.hub_name = kLocalHubName;
    p.slot_id = 0;
    return p;
}

std::vector<PortInfoAb> SimPorts::list_state(State& s) {
    // Held while each box is queried, so an add from another thread waits for the whole listing.
    std::lock_guard<std::mutex> lk(s.mu);
    std::vector<PortInfoAb> out;
    for (const Entry& e : s.entries) {
        if (e.box == nullptr) continue;
        PortInfoAb p = port_info(*e.box, e.hardware_id);
        if (!p.port.empty()) out.push_back(std::move(p));  // unplugged boxes vanish
    }
    out.insert(out.end(), s.extra.begin(), s.extra.end());
    return out;
}

}  // namespace kro_sim
