// A simulated network hub on a loopback address (127.0.0.1 unless the
// configuration gives it its own) with boxes plugged into it, so that
// the library's hub listener and network channel can be developed and tested
// without hardware. The hub
//  - announces itself every announce_interval_ms by a UDP datagram
//    broadcast on loopback, to 127.255.255.255:announce_port (54366 unless a
//    test picks another port), so that every program on the computer hears
//    it, sent from the hub's own address:
//    "MRWQKROUSBHUB" {"ip":<hub address>,"port":<hub TCP port>,"hub_id":<name>} CR LF NUL;
//  - accepts any number of TCP connections on its port and sends each its
//    device list at once and again whenever the list changes:
//    {"devices":[{"vid","pid","id","conn","interface","ip","port"}, ...]} CR LF NUL;
//    what a connection sends to the hub is read and ignored;
//  - serves every box's byte stream on its own TCP endpoint (HubDevice).
// Nothing leaves the loopback interface.
//
//   kro_sim::HubSim hub(kro_sim::hub_sim_config("simhub", {101, 102}));
//   ... the library hears the hub and lists hub.device(0).port_name() ...
//   hub.device(0).wait_command("AT+start_acq\r\n", 2000);
//   hub.drop_hub_connections();   // the PC loses the hub until its next announcement
//   hub.unplug_device(1);         // box 1 leaves the list, its connection closes
//
// Every public method is thread-safe.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub_device.h"
#include "hub_wire.h"
#include "sim_socket.h"

namespace kro_sim {

struct HubSimConfig {
    std::string hub_id = "simhub";        // "hub_id" announced; empty: left out
    std::string ip = k_sim_ip;            // the hub's and its boxes' address, in 127.0.0.0/8
    std::vector<HubDeviceSpec> devices;
    uint16_t announce_port = k_hub_announce_port;
    int announce_interval_ms = 1000;
    bool announcing = true;               // announce from the start
    uint16_t tcp_port = 0;                // hub's device-list port; 0: a free one
    size_t out_queue_limit = 64 * 1024;   // per box, bytes waiting for the PC
};

// A hub named hub_id with one preset box (sim_box_config) per head type,
// box indexes first_index, first_index + 1, ...
HubSimConfig hub_sim_config(const std::string& hub_id, const std::vector<int>& head_types, int first_index = 0);

class HubSim {
public:
    // Opens every socket and starts the hub. Throws std::runtime_error when a
    // socket cannot be opened and std::invalid_argument for a configuration
    // no hub could serve (duplicate device ids, an id over 99 characters, a
    // device list over 4096 bytes).
    explicit HubSim(HubSimConfig cfg);
    ~HubSim();  // closes every connection: the PC sees the hub go
    HubSim(const HubSim&) = delete;
    HubSim& operator=(const HubSim&) = delete;

    const std::string& hub_id() const { return m_cfg.hub_id; }
    const std::string& ip() const { return m_cfg.ip; }
    uint16_t tcp_port() const { return m_tcp_port.load(); }
    uint16_t announce_port() const { return m_cfg.announce_port; }
    size_t device_count() const { return m_devices.size(); }
    HubDevice& device(size_t i) { return *m_devices.at(i); }
    const HubDevice& device(size_t i) const { return *m_devices.at(i); }

    // The datagram the hub announces itself with.
    std::string announcement() const;
    // The device list as sent now (plugged devices only), terminator included.
    std::string device_list() const;

    // ---- hub-level faults ----
    // Starts (with one announcement at once) or stops the announcements;
    // after a stop returns, no further announcement is sent.
    void set_announcing(bool on);
    bool announcing() const { return m_announcing.load(); }
    void announce_now();
    // Closes every hub connection; a PC connects again after the next
    // announcement it hears.
    void drop_hub_connections();
    // Sends `bytes` as they are on every hub connection (damaged lists,
    // lists split over several writes, ...).
    void send_hub_raw(const std::string& bytes);
    // Sends the current device list again on every hub connection.
    void send_device_list();
    // The hub restarts: every hub connection and every box's tunnel closes
    // (the boxes themselves go on), the hub listens on a new TCP port and
    // announces that port at once if it is announcing. Returns the new port
    // (the old one when no new socket could be opened).
    uint16_t restart_on_new_port();

    // ---- device-level faults ----
    // Closes the PC's connection to one box; the endpoint takes the next.
    void drop_device_connection(size_t i);
    // The box leaves the hub: it stops, its connection closes, its endpoint
    // refuses PCs and a list without it goes to every hub connection.
    void unplug_device(size_t i);
    // The box is back, as after power-up, and listed again.
    void plug_device(size_t i);

    // ---- inspection ----
    size_t hub_clients() const;
    // Waits until exactly n hub connections are open.
    bool wait_hub_clients(size_t n, int timeout_ms) const;
    int64_t announcements_sent() const { return m_adv_sent.load(); }
    int64_t hub_connections_accepted() const { return m_hub_accepted.load(); }

private:
    struct Client {
        UniqueFd fd;
        std::string out;  // bytes not yet taken by the socket
    };

    void run();
    void on_thread(std::function<void()> fn);  // runs fn on the hub thread, waits
    void wake();
    void announce();
    void queue_to_all(const std::string& bytes);
    void accept_clients();
    bool service_client(Client& c, short revents);  // false: closed
    void set_client_count();

    HubSimConfig m_cfg;
    std::vector<std::unique_ptr<HubDevice>> m_devices;
    UniqueFd m_listen;
    UniqueFd m_udp;
    UniqueFd m_wake;  // eventfd
    std::atomic<uint16_t> m_tcp_port{0};

    std::atomic<bool> m_announcing{true};
    std::atomic<int64_t> m_adv_sent{0};
    std::atomic<int64_t> m_hub_accepted{0};
    std::atomic<bool> m_adv_due{false};

    std::vector<Client> m_clients;  // hub thread only

    mutable std::mutex m_state_mu;  // guards m_client_count and requests
    mutable std::condition_variable m_state_cv;
    size_t m_client_count = 0;
    std::function<void()> m_req;
    bool m_stopped = false;

    std::atomic<bool> m_stop{false};
    std::thread m_thread;  // last: starts after the rest exists
};

}  // namespace kro_sim
