// One simulated box plugged into a simulated hub: the box behaviour of
// BoxLogic (configuration, inspection, fault injection) served on its own TCP
// endpoint on 127.0.0.1, the way a hub tunnels a box's serial stream. The PC
// connects to the endpoint and exchanges exactly the box's bytes.
//
// One PC connection at a time: a new connection takes the box over from the
// previous one (which is closed), as a PC that lost its connection and came
// back expects; or, with one_tunnel, a new connection is refused while one
// holds the box (the hub sends it its refusal message and closes it), as a
// hub that is the arbiter between PCs does. The box does not see the TCP connection: when it drops, a
// running stream goes on into the void and the next connection joins it
// where it is. Unplugging the device from the hub stops the box; while it is
// unplugged, connections are accepted and closed at once.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "box_logic.h"
#include "box_runner.h"
#include "hub_wire.h"
#include "sim_socket.h"

namespace kro_sim {

// A box as the hub reports it.
struct HubDeviceSpec {
    BoxConfig box;
    std::string device_id;    // "id"; empty: hub name + "_" + box MAC text
    int vid = k_box_usb_vid;
    int pid = k_box_usb_pid;
    int conn = 0;             // "conn" in the device list
    int interface_no = -1;    // "interface"; -1: the device's index on the hub
    uint16_t tcp_port = 0;    // endpoint port; 0: a free one
    std::string ip;           // endpoint address (loopback); empty: the hub's
    bool one_tunnel = false;  // refuse a second PC while one holds the box
};

class HubDevice : public BoxLogic {
public:
    // Opens the endpoint; throws std::runtime_error when it cannot.
    HubDevice(const HubDeviceSpec& desc, std::string device_id, int interface_no, size_t out_queue_limit);
    ~HubDevice() override;

    const std::string& device_id() const { return m_id; }
    // The library's name of the port: "netPort_" + device id.
    std::string port_name() const { return "netPort_" + m_id; }
    uint16_t tcp_port() const { return m_port; }
    // The entry the hub lists for this device.
    HubDeviceEntry entry() const;

    // True while a PC holds the box's connection.
    bool connected() const { return m_runner.attached(); }
    // Connections taken over by a PC so far.
    int64_t connections_accepted() const { return m_accepted.load(); }
    // Connections refused because another PC held the box (one_tunnel).
    int64_t connections_refused() const { return m_refused.load(); }
    // Waits (polling every few ms) until connected() == want.
    bool wait_connected(bool want, int timeout_ms) const;
    // True while the device is plugged into the hub.
    bool plugged() const { return m_plugged.load(); }

    // ---- for the hub ----
    int listen_fd() const { return m_listen.get(); }
    // Takes every pending connection (the last one wins).
    void accept_pending();
    // Closes the PC's connection (the box goes on as it was).
    void drop_connection();
    void set_plugged(bool plugged);

private:
    const std::string m_id;
    const int m_vid, m_pid, m_conn, m_interface;
    const std::string m_ip;
    const bool m_one_tunnel;
    UniqueFd m_listen;
    uint16_t m_port = 0;
    std::mutex m_plug_mu;  // orders plugging against taking a connection
    std::atomic<bool> m_plugged{true};
    std::atomic<int64_t> m_accepted{0};
    std::atomic<int64_t> m_refused{0};
    std::string m_holder;  // the address of the PC that has the box (m_plug_mu)
    BoxRunner m_runner;  // last member: its thread starts after the rest exists
};

}  // namespace kro_sim
