#include "hub_sim.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <stdexcept>

#include "sim_presets.h"
#include "wq_time.h"

namespace kro_sim {

namespace {

constexpr size_t k_max_device_id = 99;
// A hub connection that leaves this much unread is dropped.
constexpr size_t k_client_out_limit = 256 * 1024;

}  // namespace

// With first_index 3 and head_types {101, 102} the boxes get preset indexes 3 and 4. Device ids
// and addresses stay empty here; the HubSim constructor works them out.
HubSimConfig hub_sim_config(const std::string& hub_id, const std::vector<int>& head_types, int first_index) {
    HubSimConfig cfg;
    cfg.hub_id = hub_id;
    for (size_t i = 0; i < head_types.size(); ++i) {
        HubDeviceSpec d;
        d.box = sim_box_config(first_index + static_cast<int>(i), head_types[i]);
        cfg.devices.push_back(d);
    }
    return cfg;
}

HubSim::HubSim(HubSimConfig cfg) : m_cfg(std::move(cfg)) {
    // A zero interval would make the poll timeout in run() zero, so the thread would spin and
    // announce without pause.
    if (m_cfg.announce_interval_ms <= 0) throw std::invalid_argument("hub sim: announce interval must be positive");
    if (!is_loopback_ip(m_cfg.ip)) throw std::invalid_argument("hub sim: not a loopback address: " + m_cfg.ip);
    std::set<std::string> ids;
    for (size_t i = 0; i < m_cfg.devices.size(); ++i) {
        HubDeviceSpec& d = m_cfg.devices[i];
        if (d.ip.empty()) d.ip = m_cfg.ip;
        std::string id = d.device_id;
        if (id.empty()) id = (m_cfg.hub_id.empty() ? std::string("sim") : m_cfg.hub_id) + "_" + d.box.box_mac;
        if (id.size() > k_max_device_id) throw std::invalid_argument("hub sim: device id too long: " + id);
        if (!ids.insert(id).second) throw std::invalid_argument("hub sim: duplicate device id " + id);
        const int iface = d.interface_no >= 0 ? d.interface_no : static_cast<int>(i);
        m_devices.push_back(std::make_unique<HubDevice>(d, id, iface, m_cfg.out_queue_limit));
    }
    // Devices start plugged, so this is the list at its fullest and unplugging later only removes
    // entries. The size includes the terminator, and exactly 4096 bytes still pass.
    if (device_list().size() > k_hub_max_list)
        throw std::invalid_argument("hub sim: the device list does not fit in one message");
    m_listen = tcp_listen_loopback(m_cfg.tcp_port, m_cfg.ip);
    m_tcp_port = local_port(m_listen.get());
    m_udp = udp_socket_loopback(m_cfg.ip);
    m_wake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m_wake.valid()) throw std::runtime_error("hub sim: eventfd failed");
    m_announcing = m_cfg.announcing;
    m_adv_due = m_cfg.announcing;
    m_thread = std::thread([this] { run(); });
}

// The stop flag is set before the wake, so the woken loop sees it at its next check instead of
// sleeping out its poll timeout. Connections are cleared only after the join, because until then
// the hub thread may be using them.
HubSim::~HubSim() {
    m_stop = true;
    wake();
    if (m_thread.joinable()) m_thread.join();
    m_clients.clear();
    m_devices.clear();
}

std::string HubSim::announcement() const { return hub_announcement_bytes(m_cfg.ip, m_tcp_port, m_cfg.hub_id); }

// Takes no lock: m_devices does not change between construction and destruction, and plugged()
// reads an atomic. Any thread may therefore call it.
std::string HubSim::device_list() const {
    std::vector<HubDeviceEntry> entries;
    for (const auto& d : m_devices) {
        if (d->plugged()) entries.push_back(d->entry());
    }
    return hub_device_list_bytes(entries);
}

// The eventfd stays readable until run() reads it, so a wake sent before poll() starts is not
// lost. Several wakes may merge into one, because the loop looks at the shared state itself.
void HubSim::wake() {
    const uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
}

// Must not be called on the hub thread, which would then wait for itself to clear m_req. After the
// thread has stopped it returns without running fn.
void HubSim::on_thread(std::function<void()> fn) {
    std::unique_lock<std::mutex> lk(m_state_mu);
    m_state_cv.wait(lk, [&] { return !m_req || m_stopped; });  // one request at a time
    if (m_stopped) return;
    m_req = std::move(fn);
    wake();
    m_state_cv.wait(lk, [&] { return !m_req || m_stopped; });
}

void HubSim::set_announcing(bool on) {
    // On the hub thread, so that no announcement follows a stop.
    on_thread([this, on] {
        m_announcing = on;
        m_adv_due = on;
    });
}

void HubSim::announce_now() {
    m_adv_due = true;
    wake();
}

void HubSim::drop_hub_connections() {
    on_thread([this] {
        m_clients.clear();
        set_client_count();
    });
}

void HubSim::send_hub_raw(const std::string& bytes) {
    // Returns once the bytes are queued, which does not mean they are sent; run() tries to write
    // them right after the request.
    on_thread([this, bytes] { queue_to_all(bytes); });
}

void HubSim::send_device_list() {
    on_thread([this] { queue_to_all(device_list()); });
}

uint16_t HubSim::restart_on_new_port() {
    // Runs as a request, so run() builds its next poll set afterwards and picks up the new
    // listener's descriptor.
    on_thread([this] {
        m_clients.clear();
        set_client_count();
        for (auto& d : m_devices) d->drop_connection();
        try {
            // Opened while the old socket still holds its port: a different one.
            UniqueFd fresh = tcp_listen_loopback(0, m_cfg.ip);
            // The port is read before the move, which leaves fresh without a socket.
            m_tcp_port = local_port(fresh.get());
            m_listen = std::move(fresh);
        } catch (const std::exception&) {
            // Keeps the old socket: a restart on the same port.
        }
        m_adv_due = m_announcing.load();
    });
    return m_tcp_port.load();
}

void HubSim::drop_device_connection(size_t i) { device(i).drop_connection(); }

void HubSim::unplug_device(size_t i) {
    // The flag must change first, since device_list() filters on plugged() when the hub thread
    // builds the new list.
    device(i).set_plugged(false);
    send_device_list();
}

void HubSim::plug_device(size_t i) {
    device(i).set_plugged(true);
    send_device_list();
}

size_t HubSim::hub_clients() const {
    std::lock_guard<std::mutex> lk(m_state_mu);
    return m_client_count;
}

bool HubSim::wait_hub_clients(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lk(m_state_mu);
    return m_state_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return m_client_count == n; });
}

void HubSim::set_client_count() {
    {
        std::lock_guard<std::mutex> lk(m_state_mu);
        m_client_count = m_clients.size();
    }
    m_state_cv.notify_all();
}

void HubSim::announce() {
    if (broadcast_datagram_loopback(m_udp.get(), m_cfg.announce_port, announcement())) ++m_adv_sent;
}

void HubSim::queue_to_all(const std::string& bytes) {
    for (Client& c : m_clients) c.out += bytes;
}

void HubSim::accept_clients() {
    for (UniqueFd fd = tcp_accept(m_listen.get()); fd.valid(); fd = tcp_accept(m_listen.get())) {
        Client c;
        c.fd = std::move(fd);
        // The list goes in before the client joins m_clients, so it precedes anything
        // queue_to_all() adds. The bytes leave on the next turn of run().
        c.out = device_list();
        m_clients.push_back(std::move(c));
        ++m_hub_accepted;
    }
    set_client_count();
}

// With revents 0 it skips reading and only flushes, which is how run() pushes out freshly queued
// bytes. Input is read until the socket is empty, both to notice a close and to keep POLLIN from
// firing again at once.
bool HubSim::service_client(Client& c, short revents) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[1024];
        for (;;) {
            const ssize_t r = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) continue;  // the PC has nothing to tell a hub
            if (r == 0) return false;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
    }
    while (!c.out.empty()) {
        const ssize_t w = send_some(c.fd.get(), c.out.data(), c.out.size());
        if (w < 0) return false;
        if (w == 0) break;
        c.out.erase(0, static_cast<size_t>(w));
    }
    // Checked after writing, so only what the socket refused counts: 262144 bytes left over are
    // tolerated, one more drops the client.
    return c.out.size() <= k_client_out_limit;
}

void HubSim::run() {
    int64_t next_adv = get_cur_time_ms();
    std::vector<pollfd> fds;
    while (!m_stop.load()) {
        std::function<void()> req;
        {
            std::lock_guard<std::mutex> lk(m_state_mu);
            // A copy is taken and m_req stays set while it runs, which keeps other callers queued
            // and the requester waiting until the work is done.
            req = m_req;
        }
        if (req) {
            req();  // without the lock: requests update the client count
            std::lock_guard<std::mutex> lk(m_state_mu);
            m_req = nullptr;
            m_state_cv.notify_all();
        }
        // Queued bytes go out before the next wait.
        for (size_t k = m_clients.size(); k-- > 0;) {
            if (!service_client(m_clients[k], 0)) m_clients.erase(m_clients.begin() + static_cast<long>(k));
        }
        set_client_count();

        int64_t now = get_cur_time_ms();
        if (m_adv_due.exchange(false) || (m_announcing.load() && now >= next_adv)) {
            // announce_now() while announcements are off ends here: the due flag is used up and
            // nothing is sent.
            if (m_announcing.load()) announce();
            next_adv = now + m_cfg.announce_interval_ms;
        }
        // With next_adv at 5000 and now at 4700 the poll sleeps at most 300 ms. When not
        // announcing, a wake ends the 1000 ms wait early.
        const int timeout =
            m_announcing.load() ? static_cast<int>(std::max<int64_t>(0, next_adv - now)) : 1000;

        fds.clear();
        fds.push_back({m_wake.get(), POLLIN, 0});
        fds.push_back({m_listen.get(), POLLIN, 0});
        for (const auto& d : m_devices) fds.push_back({d->listen_fd(), POLLIN, 0});
        // Slot 0 is the wake descriptor, slot 1 the listener, then the devices, then the clients.
        // With two devices the first client sits in slot 4.
        const size_t first_client = fds.size();
        for (const Client& c : m_clients)
            fds.push_back({c.fd.get(), static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        if (::poll(fds.data(), fds.size(), timeout) <= 0) continue;

        if (fds[0].revents & POLLIN) {
            uint64_t v;
            (void)!::read(m_wake.get(), &v, sizeof v);
        }
        for (size_t k = 0; k < m_devices.size(); ++k) {
            if (fds[2 + k].revents & POLLIN) m_devices[k]->accept_pending();
        }
        // Clients first (indexes still match), then the new ones.
        for (size_t k = m_clients.size(); k-- > 0;) {
            const short rev = fds[first_client + k].revents;
            if (rev != 0 && !service_client(m_clients[k], rev))
                m_clients.erase(m_clients.begin() + static_cast<long>(k));
        }
        if (fds[1].revents & POLLIN) accept_clients();
        set_client_count();
    }
    // Releases callers still blocked in on_thread(), whose request may not have run.
    std::lock_guard<std::mutex> lk(m_state_mu);
    m_stopped = true;
    m_req = nullptr;
    m_state_cv.notify_all();
}

}  // namespace kro_sim
