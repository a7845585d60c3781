#include "hub_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tcp_link.h"

namespace kro_sim {

HubDevice::HubDevice(const HubDeviceSpec& desc, std::string device_id, int interface_no, size_t out_queue_limit)
    : BoxLogic(desc.box),
      m_id(std::move(device_id)),
      m_vid(desc.vid),
      m_pid(desc.pid),
      m_conn(desc.conn),
      m_interface(interface_no),
      m_ip(desc.ip.empty() ? std::string(k_sim_ip) : desc.ip),
      m_one_tunnel(desc.one_tunnel),
      m_listen(tcp_listen_loopback(desc.tcp_port, m_ip)),
      m_port(local_port(m_listen.get())),
      m_runner(*this, out_queue_limit, false) {}

HubDevice::~HubDevice() { m_runner.attach(nullptr); }

HubDeviceEntry HubDevice::entry() const {
    HubDeviceEntry e;
    e.vid = m_vid;
    e.pid = m_pid;
    e.id = m_id;
    e.conn = m_conn;
    e.interface_no = m_interface;
    e.ip = m_ip;
    e.port = m_port;
    return e;
}

// Polls every 5 ms. The state is checked before the time, so a timeout of 0 still succeeds if it
// already matches.
bool HubDevice::wait_connected(bool want, int timeout_ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (connected() != want) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

namespace {

std::string peer_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::string();
    char ip[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

void HubDevice::accept_pending() {
    UniqueFd last;
    for (UniqueFd fd = tcp_accept(m_listen.get()); fd.valid(); fd = tcp_accept(m_listen.get())) {
        if (m_one_tunnel && (connected() || last.valid()) && m_plugged.load()) {
            std::string holder;
            {
                std::lock_guard<std::mutex> lk(m_plug_mu);
                holder = m_holder;
            }
            if (holder.empty() && last.valid()) holder = peer_of(last.get());
            const std::string refusal = hub_tunnel_refusal_bytes(holder);
            (void)send_some(fd.get(), refusal.data(), refusal.size());
            ++m_refused;
            continue;  // closed here
        }
        last = std::move(fd);  // an earlier one of the same burst is closed
    }
    std::lock_guard<std::mutex> lk(m_plug_mu);
    if (!last.valid() || !m_plugged.load()) return;  // unplugged: closed at once
    ++m_accepted;  // counted before the PC can see the box answer
    m_holder = peer_of(last.get());
    m_runner.attach(std::make_unique<TcpLink>(std::move(last)));
}

void HubDevice::drop_connection() { m_runner.attach(nullptr); }

void HubDevice::set_plugged(bool plugged) {
    std::lock_guard<std::mutex> lk(m_plug_mu);
    m_plugged = plugged;
    // Plugging in only lets the next accept_pending() attach a connection.
    if (plugged) return;
    drop_connection();
    on_link_lost();  // the box lost its USB port: it stops
}

}  // namespace kro_sim
