#include "hub_listener.h"

#include <algorithm>
#include <cstdio>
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
// Datagrams read per wake-up, for the same reason.
constexpr int kMaxDatagramsPerWake = 64;
// How often connects under way are looked at.
constexpr int kPendingPollMs = 10;
// How often forgotten ports are swept from the registry.
constexpr int64_t kSweepEveryMs = 1000;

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
    // Shared, so that every program on this computer hears the hubs.
    if (udp.bind("", opt.udp_port, true) == 0) {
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
    // Connects under way are looked at often; nothing else waits on them.
    if (!pending.empty() && (timeout_ms < 0 || timeout_ms > kPendingPollMs)) timeout_ms = kPendingPollMs;
    std::vector<MySocket::SockFd> fds;
    fds.reserve(listen_c.size() + 1);
    fds.push_back(udp.get_handle());
    for (const auto& kv : listen_c) fds.push_back(kv.first);
    std::vector<MySocket::SockFd> ready;
    const int r = sock_platform::wait_readable(fds, timeout_ms, ready);
    for (int i = 0; r > 0 && i < static_cast<int>(ready.size()); ++i) {
        const MySocket::SockFd fd = ready[static_cast<size_t>(i)];
        if (fd == udp.get_handle())
            on_datagram();
        else if (listen_c.count(fd))
            on_hub_readable(fd);
    }
    const int64_t now = get_cur_time_ms();
    if (!pending.empty()) check_pending(now);
    if (now >= next_sweep_ms) {
        next_sweep_ms = now + kSweepEveryMs;
        registry.forget_stale(now);
    }
}

void HubListener::on_datagram() {
    // A burst of datagrams is read in one wake-up, but not without end.
    for (int i = 0; i < kMaxDatagramsPerWake; ++i) {
        uint8_t buf[hub_max_datagram];
        sockaddr_in from{};
        const int n = udp.recvfrom(buf, sizeof(buf), &from);
        if (n < 0 && sock_platform::error_would_block(sock_platform::last_error())) return;
        if (n <= 0) continue;  // empty, or longer than accepted
        const size_t len = static_cast<size_t>(n);
        HubAnnouncement hub;
        ConsumerAnnouncement consumer;
        if (parse_hub_announcement(buf, len, hub)) {
            char text[16] = {0};  // "255.255.255.255" and its NUL
            const uint32_t sender = ntohl(from.sin_addr.s_addr);
            std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (sender >> 24) & 0xFFu, (sender >> 16) & 0xFFu,
                          (sender >> 8) & 0xFFu, sender & 0xFFu);
            on_hub_announcement(hub, text, sender);
        } else if (parse_consumer_announcement(buf, len, consumer)) {
            on_consumer_announcement(consumer, from);
        }
    }
}

void HubListener::on_hub_announcement(const HubAnnouncement& adv, const std::string& ip, uint32_t sender) {
    // The hub is reached where the announcement came from, whatever address
    // its text names: an announcement cannot send the listener elsewhere.
    auto known = listen_ip.find(ip);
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
    for (const PendingConnect& pc : pending)
        if (pc.ip == ip) return;  // already under way
    const int64_t now = get_cur_time_ms();
    int failures = 0;
    if (const Backoff* b = backoff.find(sender)) {
        if (now < b->until_ms) return;
        failures = b->failures;
    }
    if (pending.size() >= kMaxPendingConnects) {
        // Addresses that keep failing give way to those that do not; else
        // tried again at its next announcement.
        auto worst = std::max_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
            return a.failures < b.failures;
        });
        if (worst->failures <= failures) return;
        pending.erase(worst);
    }
    // A connection the wait could not watch would never be read, and its
    // hub would look connected without ports: make room or refuse.
    const size_t limit = std::min(opt.max_sockets, sock_platform::wait_capacity());
    if (slots_used() + 1 > limit && !evict_one(now)) {
        bool created = false;
        refused_ips.touch(sender, &created);
        if (created)
            wq_log_out("(%lld) %s: too many hubs, %s not connected\n\n",
                       static_cast<long long>(get_cur_time_ms_stamp()), kTag, ip.c_str());
        return;
    }
    PendingConnect pc;
    pc.client = std::make_unique<MySocket::MyTcpClient>();
    pc.ip = ip;
    pc.addr = sender;
    pc.name = adv.name == adv.ip ? ip : adv.name;  // unnamed hubs go by their address
    pc.deadline_ms = now + MySocket::MyTcpClient::connect_wait_ms;
    pc.failures = failures;
    const MySocket::MyTcpClient::State st = pc.client->start(ip, adv.port);
    if (st == MySocket::MyTcpClient::State::failed) {
        back_off(ip, false);
        return;
    }
    pending.push_back(std::move(pc));
    if (st == MySocket::MyTcpClient::State::connected) check_pending(now);
}

void HubListener::check_pending(int64_t now) {
    for (size_t i = 0; i < pending.size();) {
        PendingConnect& pc = pending[i];
        const MySocket::MyTcpClient::State st = pc.client->check(0);
        if (st == MySocket::MyTcpClient::State::pending && now < pc.deadline_ms) {
            ++i;
            continue;
        }
        if (st == MySocket::MyTcpClient::State::connected)
            connected(pc);
        else
            back_off(pc.ip, false);  // refused, failed or timed out
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void HubListener::connected(PendingConnect& pc) {
    std::shared_ptr<MySocket::TcpConn> conn = pc.client->take();
    if (!conn) return;
    const uint32_t key = pc.addr;
    refused_ips.erase(key);
    backoff.erase(key);
    conn->set_keepalive(10, 3, 3);
    const MySocket::SockFd fd = conn->get_handle();
    const int64_t now = get_cur_time_ms();
    const std::string name = names.claim(pc.name, key, pc.ip, now);
    registry.set_hub_name(fd, name, pc.ip);
    const std::string ip = pc.ip;
    listen_ip[ip] = conn;
    conn->register_del([this, ip, key, fd]() {
        listen_ip.erase(ip);
        names.gone(key, get_cur_time_ms());
        WQ_LOG("remote adv tcp close, mark tcp status = -1, %s\n\n", ip.c_str());
        registry.update_port_fd(fd, {});
        registry.remove_hub(fd);
    });
    HubLink& link = listen_c[fd];
    link.conn = std::move(conn);
    link.ip = ip;
    link.addr = key;
    link.name = name;
    link.connected_ms = now;
}

bool HubListener::evict_one(int64_t now) {
    auto oldest = listen_c.end();
    for (auto it = listen_c.begin(); it != listen_c.end(); ++it) {
        const HubLink& link = it->second;
        if (link.delivered || now - link.connected_ms < kHubEvictGraceMs) continue;
        if (oldest == listen_c.end() || link.connected_ms < oldest->second.connected_ms) oldest = it;
    }
    if (oldest == listen_c.end()) return false;
    const std::string ip = oldest->second.ip;
    wq_log_out("(%lld) %s: hub %s gives up its place, no device list for %lld ms\n\n",
               static_cast<long long>(get_cur_time_ms_stamp()), kTag, ip.c_str(),
               static_cast<long long>(now - oldest->second.connected_ms));
    drop_hub(oldest->first);
    back_off(ip, true);
    return true;
}

void HubListener::back_off(const std::string& ip, bool penalty) {
    uint32_t key = 0;
    if (!ipv4_key(ip, &key)) return;
    Backoff& b = backoff.touch(key);
    ++b.failures;
    b.delay_ms = penalty ? kHubPenaltyMs
                         : std::min(kConnectBackoffMaxMs, b.delay_ms <= 0 ? kConnectBackoffMinMs : b.delay_ms * 2);
    b.until_ms = get_cur_time_ms() + b.delay_ms;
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
            std::vector<NetPort> ports;
            if (parse_device_list(msg.data(), msg.size(), ports) && !link.delivered) {
                link.delivered = true;
                names.delivered(link.name, link.addr);
            }
            if (!ports.empty()) registry.update_port_fd(fd, ports);
        });
        if (dropped > 0)
            wq_log_out("(%lld) %s: device list over %zu bytes dropped\n\n",
                       static_cast<long long>(get_cur_time_ms_stamp()), kTag, hub_max_list);
        if (link.framer.overrun()) {
            // Not a hub talking: let the place go and keep the address away.
            const std::string ip = link.ip;
            wq_log_out("(%lld) %s: hub %s sent %zu bytes without a terminator, connection dropped\n\n",
                       static_cast<long long>(get_cur_time_ms_stamp()), kTag, ip.c_str(), hub_max_unterminated);
            drop_hub(fd);
            back_off(ip, true);
            return;
        }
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
