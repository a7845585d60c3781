// Makes simulated boxes appear as local USB serial ports of this machine, so
// that discovery (kro_sdk_enum_device) and kro_sdk_connect find them. While a
// SimPorts lives, the local port listing returns one port per plugged-in box
// (its pty path, a description, a hardware id with the box's USB vendor and
// product ids VID_303A&PID_4001) plus any extra ports given; its destructor
// restores the platform listing.
//
//   kro_sim::BoxSim a, b(cfg_b);
//   kro_sim::SimPorts ports({&a, &b});
//   kro_sdk_enum_device(...);   // probes a and b
//
// The boxes must outlive the SimPorts. Only one SimPorts may live at a time
// (the listing seam is process-wide). It acts on the listing linked into the
// calling executable: internal tests, not tests of the shared library.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "box_sim.h"
#include "port_info.h"

namespace kro_sim {

class SimPorts {
public:
    // `extra` ports (other devices, say) follow the boxes in the listing.
    explicit SimPorts(const std::vector<BoxSim*>& boxes, std::vector<PortInfoAb> extra = {});
    ~SimPorts();
    SimPorts(const SimPorts&) = delete;
    SimPorts& operator=(const SimPorts&) = delete;

    // One more box, listed after the earlier ones. An empty hardware_id
    // gives "USB\VID_303A&PID_4001\" followed by the box MAC text.
    void add(BoxSim* box, const std::string& hardware_id = "");
    // What the listing currently returns.
    std::vector<PortInfoAb> list() const;

    // The listing entry of one box (empty port name while it is unplugged).
    static PortInfoAb port_info(const BoxSim& box, const std::string& hardware_id = "");

private:
    struct Entry {
        BoxSim* box = nullptr;
        std::string hardware_id;
    };
    struct State {
        std::mutex mu;
        std::vector<Entry> entries;
        std::vector<PortInfoAb> extra;
    };
    static std::vector<PortInfoAb> list_state(State& s);
    std::shared_ptr<State> m_state;
};

}  // namespace kro_sim
