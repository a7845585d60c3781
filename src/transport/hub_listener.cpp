#include "hub_listener.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>

#include "my_thread.h"
#include "wq_log.h"
#include "wq_time.h"

namespace {

// Log lines of the listener carry the thread's name as their tag.
constexpr const char* kTag = "listen_hub_task";

// Reads at most this many 4096-byte chunks from one hub per wake-up, so a
// hub that floods cannot starve the other sockets.
constexpr int kMaxChunksPerWake = 16;

}  // namespace

HubListener::HubListener(HubRegistry& reg, GMsgPIPE* pipe, Options o)
    : registry(reg), pipe_sender(pipe), opt(o), shake_pipe(pipe) {
    shake_pipe.set_head(msg_pipe_shake_head);
}

HubListener::~HubListener() {
    // Hub clean-ups reach into listen_ip and the registry: run them while
    // everything is still alive.
    while (!listen_c.empty()) drop_hub(listen_c.begin()->first);
}

bool HubListener::bind_once() {
    if (bound) return true;
    if (udp.bind("", opt.udp_port) == 0) {
        bound = true;
        return true;
    }
    wq_log_out("(%lld) %s: bind ip %u fail\n", static_cast<long long>(get_cur_time_ms_stamp()), kTag,
               static_cast<unsigned>(opt.udp_port));
    // A socket whose bind failed cannot be bound again everywhere.
    udp = MySocket::MyUdp();
    return false;
}

bool HubListener::bind_retrying(const std::atomic<bool>* stop) {
    while (!bind_once()) {
        for (uint32_t waited = 0; waited < opt.bind_retry_ms; waited += 100) {
            if (stop && stop->load()) return false;
            wq_sleep_ms(100);
        }
    }
    return true;
}

void HubListener::run(const std::atomic<bool>* stop) {
    if (!bind_retrying(stop)) return;
    while (!(stop && stop->load())) poll_once(1000);
}

void HubListener::poll_once(int timeout_ms) {
    if (!bound) {
        wq_sleep_ms(static_cast<uint32_t>(timeout_ms > 0 ? timeout_ms : 0));
        return;
    }
    std::vector<MySocket::SockFd> fds;
    fds.reserve(listen_c.size() + 1);
    fds.push_back(udp.get_handle());
    for (const auto& kv : listen_c) fds.push_back(kv.first);
    std::vector<MySocket::SockFd> ready;
    if (sock_platform::wait_readable(fds, timeout_ms, ready) <= 0) return;
    for (MySocket::SockFd fd : ready) {
        if (fd == udp.get_handle())
            on_datagram();
        else if (listen_c.count(fd))
            on_hub_readable(fd);
    }
}

void HubListener::on_datagram() {
    uint8_t buf[hub_max_datagram];
    sockaddr_in from{};
    const int n = udp.recvfrom(buf, sizeof(buf), &from);
    if (n <= 0) return;  // nothing, or longer than accepted
    const size_t len = static_cast<size_t>(n);
    HubAnnouncement hub;
    ConsumerAnnouncement consumer;
    if (parse_hub_announcement(buf, len, hub))
        on_hub_announcement(hub);
    else if (parse_consumer_announcement(buf, len, consumer))
        on_consumer_announcement(consumer, from);
}

void HubListener::on_hub_announcement(const HubAnnouncement& adv) {
    auto known = listen_ip.find(adv.ip);
    if (known != listen_ip.end()) {
        // Known hub: only make sure its connection is still there.
        auto conn = known->second.lock();
        if (conn) {
            uint8_t b;
            const int r = conn->recv(&b, 1, MySocket::TcpConn::peek_flag);
            if (conn->f_is_close(r)) drop_hub(conn->get_handle());
            return;
        }
        listen_ip.erase(known);
    }
    // A connection the wait could not watch would never be read, and its
    // hub would look connected without ports: refuse it until a place frees.
    const size_t limit = std::min(opt.max_sockets, sock_platform::wait_capacity());
    if (listen_c.size() + 1 >= limit) {
        if (refused_ips.insert(adv.ip).second)
            wq_log_out("(%lld) %s: too many hubs, %s not connected\n\n",
                       static_cast<long long>(get_cur_time_ms_stamp()), kTag, adv.ip.c_str());
        return;
    }
    MySocket::MyTcpClient client;
    std::shared_ptr<MySocket::TcpConn> conn = client.connect(adv.ip, adv.port);
    if (!conn) return;  // tried again at the hub's next announcement
    refused_ips.erase(adv.ip);
    conn->set_keepalive(10, 3, 3);
    const MySocket::SockFd fd = conn->get_handle();
    registry.set_hub_name(fd, adv.name);
    const std::string ip = adv.ip;
    listen_ip[ip] = conn;
    conn->register_del([this, ip, fd]() {
        listen_ip.erase(ip);
        WQ_LOG("remote adv tcp close, mark tcp status = -1, %s\n\n", ip.c_str());
        registry.update_port_fd(fd, {});
        registry.remove_hub(fd);
    });
    listen_c[fd].conn = std::move(conn);
}

void HubListener::on_consumer_announcement(const ConsumerAnnouncement& adv, const sockaddr_in& from) {
    // Consumers live on this computer; an announcement from elsewhere is
    // not one.
    if (!MySocket::is_loopback_ipv4(from)) return;
    GMsgPIPE* sender = pipe_sender ? pipe_sender : GMsgPIPE::get_ins();
    if (!sender->set_notify_en(adv.ip, adv.port)) return;
    shake_pipe.notify(std::string(hub_msg_terminator, sizeof(hub_msg_terminator)));
}

void HubListener::on_hub_readable(MySocket::SockFd fd) {
    auto it = listen_c.find(fd);
    if (it == listen_c.end()) return;
    HubLink& link = it->second;
    std::vector<uint8_t> buf(hub_max_list);
    for (int i = 0; i < kMaxChunksPerWake; ++i) {
        const int n = link.conn->recv(buf.data(), static_cast<int>(buf.size()), 0);
        if (n <= 0) {
            if (link.conn->f_is_close(n)) drop_hub(fd);
            return;
        }
        const size_t dropped = link.framer.push(buf.data(), static_cast<size_t>(n), [&](const std::string& msg) {
            wq_log_out("(%lld) %s: %s\n\n", static_cast<long long>(get_cur_time_ms_stamp()), kTag, msg.c_str());
            std::vector<NetPort> ports = parse_device_list(msg.data(), msg.size());
            if (!ports.empty()) registry.update_port_fd(fd, ports);
        });
        if (dropped > 0)
            wq_log_out("(%lld) %s: device list over %zu bytes dropped\n\n",
                       static_cast<long long>(get_cur_time_ms_stamp()), kTag, hub_max_list);
        if (static_cast<size_t>(n) < buf.size()) return;  // drained for now
    }
}

void HubListener::drop_hub(MySocket::SockFd fd) {
    // Destroying the extracted link runs the connection's clean-up, then
    // closes it.
    auto node = listen_c.extract(fd);
}

void listen_hub_task() {
    HubListener listener(listen_hub());
    listener.run(nullptr);
}

void hub_listener_start() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Runs for the life of the process; nothing joins it.
        try {
            MyThread::commit(kTag, listen_hub_task);
        } catch (const std::system_error& e) {
            wq_log_out("(%lld) %s: %s\n\n", static_cast<long long>(get_cur_time_ms_stamp()),
                       "hub_listener_start", e.what());
        }
    });
}
