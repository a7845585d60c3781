// Peers that misbehave on purpose, for the hostile-peer tests and the
// discovery soak: hubs that announce from any loopback address, accept and
// never speak, stream without end or list fresh device ids; box endpoints
// that accept and never answer, answer as a box, or turn from a box into one
// that hangs up at once. Written directly on
// POSIX sockets, 127.0.0.0/8 only. Most need a network namespace of their
// own (see own_netns()), since they use UDP 54366 and many loopback
// addresses.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace hostile {

const std::string kEnd("\r\n\0", 3);
constexpr uint16_t kHubPort = 54366;

using Clock = std::chrono::steady_clock;

inline long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// 127.0.0.0/8 address from its last three bytes.
inline uint32_t lo_addr(uint32_t low24) { return 0x7f000000u | (low24 & 0xFFFFFFu); }
inline std::string addr_text(uint32_t host_order) {
    char b[16];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", host_order >> 24, (host_order >> 16) & 255u, (host_order >> 8) & 255u,
                  host_order & 255u);
    return b;
}
inline sockaddr_in sa(uint32_t host_order, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host_order);
    return a;
}

// Moves the calling process into a network namespace of its own with only
// loopback up (before any thread starts). false when not allowed (not root):
// then the caller shares the machine's UDP 54366.
inline bool own_netns() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            m_fd = o.m_fd;
            o.m_fd = -1;
        }
        return *this;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

inline uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A TCP listener on addr:port (port 0: any).
inline Fd tcp_listen(uint32_t addr, uint16_t port = 0, int backlog = 64) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = sa(addr, port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), backlog) != 0)
        return Fd();
    return fd;
}

// A listener whose accept queue is full: connects to it hang until their
// own time-out. Holds the connections that filled it.
struct FullQueue {
    Fd listener;
    std::vector<Fd> fillers;
    uint16_t port = 0;
    explicit FullQueue(uint32_t addr) {
        listener = tcp_listen(addr, 0, 0);
        port = port_of(listener.get());
        for (int i = 0; i < 8; ++i) {
            Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            sockaddr_in a = sa(addr, port);
            ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{c.get(), POLLOUT, 0};
            const bool done = ::poll(&p, 1, 200) == 1;
            fillers.push_back(std::move(c));
            if (!done) break;  // this one hangs: the queue is full
        }
    }
};

// One datagram from addr (any port) to 127.0.0.1:to_port, or to the
// loopback broadcast address when `broadcast`.
inline bool send_datagram(uint32_t from, uint16_t to_port, const std::string& bytes, bool broadcast = false) {
    Fd u(::socket(AF_INET, SOCK_DGRAM, 0));
    int one = 1;
    ::setsockopt(u.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in me = sa(from, 0);
    if (::bind(u.get(), reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return false;
    sockaddr_in to = sa(broadcast ? 0x7fffffffu : lo_addr(1), to_port);
    return ::sendto(u.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

inline std::string announcement(const std::string& ip, uint16_t port, const std::string& hub_id = "") {
    std::string j = "{\"ip\":\"" + ip + "\",\"port\":" + std::to_string(port);
    if (!hub_id.empty()) j += ",\"hub_id\":\"" + hub_id + "\"";
    return "MRWQKROUSBHUB" + j + "}" + kEnd;
}

inline std::string device_json(const std::string& id, const std::string& ip, uint16_t port, int iface = 0) {
    return "{\"vid\":12346,\"pid\":16385,\"id\":\"" + id + "\",\"conn\":1,\"interface\":" + std::to_string(iface) +
           ",\"ip\":\"" + ip + "\",\"port\":" + std::to_string(port) + "}";
}

inline std::string device_list(const std::vector<std::string>& devices) {
    std::string s = "{\"devices\":[";
    for (size_t i = 0; i < devices.size(); ++i) s += (i ? "," : "") + devices[i];
    return s + "]}" + kEnd;
}

inline bool send_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 2000) != 1) return false;
        const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// A thread serving a TCP listener: every accepted connection is handed to
// `on_conn` (run on the server's thread; it may keep the fd) and then read
// and answered by `on_bytes` until it closes. Ends with the object.
class TcpServer {
public:
    // on_bytes: the answer to bytes received on a connection ("" for none).
    using OnBytes = std::function<std::string(const std::string&)>;
    TcpServer(uint32_t addr, OnBytes on_bytes, uint16_t port = 0)
        : m_listener(tcp_listen(addr, port)), m_on_bytes(std::move(on_bytes)) {
        m_port = m_listener.valid() ? port_of(m_listener.get()) : 0;
        m_thread = std::thread([this] { loop(); });
    }
    ~TcpServer() {
        m_run = false;
        m_thread.join();
    }
    uint16_t port() const { return m_port; }
    bool valid() const { return m_listener.valid(); }
    int accepted() const { return m_accepted.load(); }
    // Sends to every open connection (a hub's device list).
    void broadcast(const std::string& bytes) {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_outbox.push_back(bytes);
    }
    size_t open_connections() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_conns.size();
    }

private:
    void loop() {
        while (m_run) {
            std::vector<pollfd> ps;
            ps.push_back({m_listener.get(), POLLIN, 0});
            {
                std::lock_guard<std::mutex> lk(m_mtx);
                for (const Fd& c : m_conns) ps.push_back({c.get(), POLLIN, 0});
                for (const std::string& out : m_outbox)
                    for (const Fd& c : m_conns) send_all(c.get(), out);
                m_outbox.clear();
            }
            if (::poll(ps.data(), ps.size(), 20) <= 0) continue;
            if (ps[0].revents & POLLIN) {
                Fd c(::accept(m_listener.get(), nullptr, nullptr));
                if (c.valid()) {
                    ++m_accepted;
                    std::lock_guard<std::mutex> lk(m_mtx);
                    for (const std::string& out : m_greeting) send_all(c.get(), out);
                    m_conns.push_back(std::move(c));
                }
            }
            std::lock_guard<std::mutex> lk(m_mtx);
            for (size_t i = 1; i < ps.size(); ++i) {
                if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                const ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    for (auto it = m_conns.begin(); it != m_conns.end(); ++it)
                        if (it->get() == ps[i].fd) {
                            m_conns.erase(it);
                            break;
                        }
                    continue;
                }
                if (!m_on_bytes) continue;
                const std::string reply = m_on_bytes(std::string(buf, static_cast<size_t>(n)));
                if (!reply.empty()) send_all(ps[i].fd, reply);
            }
        }
    }

public:
    // Sent to every new connection at once (a hub's first device list).
    void greet_with(const std::string& bytes) {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_greeting.assign(1, bytes);
    }

private:
    Fd m_listener;
    OnBytes m_on_bytes;
    uint16_t m_port = 0;
    std::atomic<bool> m_run{true};
    std::atomic<int> m_accepted{0};
    std::mutex m_mtx;
    std::vector<Fd> m_conns;
    std::vector<std::string> m_outbox;
    std::vector<std::string> m_greeting;
    std::thread m_thread;
};

// Hubs on addresses of their own that accept every connection and never
// send a byte: hub `i` listens on lo_addr(first_low24 + i). One thread
// accepts and holds the connections, and closes each when its peer does.
// announce() sends every hub's announcement once.
class SilentCrowd {
public:
    SilentCrowd(uint32_t first_low24, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            m_addrs.push_back(lo_addr(first_low24 + i));
            m_listeners.push_back(tcp_listen(m_addrs.back(), 0, 16));
            m_ports.push_back(m_listeners.back().valid() ? port_of(m_listeners.back().get()) : 0);
        }
        m_thread = std::thread([this] { loop(); });
    }
    ~SilentCrowd() {
        m_run = false;
        m_thread.join();
    }
    size_t size() const { return m_addrs.size(); }
    bool valid() const {
        for (const Fd& l : m_listeners)
            if (!l.valid()) return false;
        return true;
    }
    uint32_t addr(size_t i) const { return m_addrs[i]; }
    // The announcement of hub i, to the listener's UDP port.
    void announce_one(size_t i, uint16_t to_port) const {
        send_datagram(m_addrs[i], to_port, announcement(addr_text(m_addrs[i]), m_ports[i]));
    }
    void announce(uint16_t to_port) const {
        for (size_t i = 0; i < m_addrs.size(); ++i) announce_one(i, to_port);
    }
    int accepted() const { return m_accepted.load(); }

private:
    void loop() {
        std::vector<Fd> held;
        while (m_run) {
            std::vector<pollfd> ps;
            for (const Fd& l : m_listeners) ps.push_back({l.get(), POLLIN, 0});
            for (const Fd& c : held) ps.push_back({c.get(), POLLIN, 0});
            if (::poll(ps.data(), ps.size(), 20) <= 0) continue;
            std::vector<int> closed;
            for (size_t i = 0; i < ps.size(); ++i) {
                if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (i < m_listeners.size()) {
                    Fd c(::accept(ps[i].fd, nullptr, nullptr));
                    if (c.valid()) {
                        ++m_accepted;
                        held.push_back(std::move(c));
                    }
                    continue;
                }
                char buf[512];
                const ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed.push_back(ps[i].fd);
            }
            for (int fd : closed)
                for (auto it = held.begin(); it != held.end(); ++it)
                    if (it->get() == fd) {
                        held.erase(it);
                        break;
                    }
        }
    }

    std::vector<uint32_t> m_addrs;
    std::vector<Fd> m_listeners;
    std::vector<uint16_t> m_ports;
    std::atomic<bool> m_run{true};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

// A box endpoint behind a hub that answers the probe with its description.
inline TcpServer::OnBytes box_answers(const std::string& box_id, const std::string& box_mac) {
    return [box_id, box_mac](const std::string& in) -> std::string {
        if (in.find("AT+box_info?") == std::string::npos) return "";
        return "AT OK\r\nbox_info:{\"boxId\":\"" + box_id + "\",\"boxMac\":\"" + box_mac +
               "\",\"boxName\":\"box\",\"boxType\":1,\"headMac\":\"\",\"headType\":0,\"headConnState\":0}\r\n";
    };
}

// A box endpoint behind a hub that can turn hostile while a PC uses it. As
// a box it answers every command line ("AT OK" and the command, the
// description for "AT+box_info?"); closing_at_once, it accepts and closes
// every connection at once, as a hub's tunnel to an unplugged box does;
// answering_once, it answers the first command of a connection and hangs
// up. Switching closes the connections it holds. Counts what it accepted.
class SwitchingBoxEndpoint {
public:
    enum class Mode { box, closing_at_once, answering_once };

    SwitchingBoxEndpoint(uint32_t addr, std::string box_id, std::string box_mac)
        : m_listener(tcp_listen(addr)), m_box_id(std::move(box_id)), m_box_mac(std::move(box_mac)) {
        m_port = m_listener.valid() ? port_of(m_listener.get()) : 0;
        m_thread = std::thread([this] { loop(); });
    }
    ~SwitchingBoxEndpoint() {
        m_run = false;
        m_thread.join();
    }
    bool valid() const { return m_listener.valid(); }
    uint16_t port() const { return m_port; }
    int accepted() const { return m_accepted.load(); }
    void set_mode(Mode m) {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_mode = m;
        m_conns.clear();
    }

private:
    std::string answer_to(const std::string& line) const {
        if (line.rfind("AT+", 0) != 0) return "";
        const std::string cmd = line.substr(3);
        if (cmd == "box_info?")
            return "AT OK\r\nbox_info:{\"boxId\":\"" + m_box_id + "\",\"boxMac\":\"" + m_box_mac +
                   "\",\"boxName\":\"box\",\"boxType\":1,\"headMac\":\"\",\"headType\":0,\"headConnState\":0}\r\n";
        return "AT OK\r\n" + cmd.substr(0, cmd.find('=')) + "\r\n";
    }

    void loop() {
        while (m_run) {
            std::vector<pollfd> ps;
            ps.push_back({m_listener.get(), POLLIN, 0});
            {
                std::lock_guard<std::mutex> lk(m_mtx);
                for (const Conn& c : m_conns) ps.push_back({c.fd.get(), POLLIN, 0});
            }
            if (::poll(ps.data(), ps.size(), 20) <= 0) continue;
            std::lock_guard<std::mutex> lk(m_mtx);
            if (ps[0].revents & POLLIN) {
                Fd c(::accept(m_listener.get(), nullptr, nullptr));
                if (c.valid()) {
                    ++m_accepted;
                    if (m_mode != Mode::closing_at_once) m_conns.push_back(Conn{std::move(c), {}});
                }
            }
            for (size_t i = 1; i < ps.size(); ++i) {
                if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto it = m_conns.begin();
                while (it != m_conns.end() && it->fd.get() != ps[i].fd) ++it;
                if (it == m_conns.end()) continue;  // closed by a switch meanwhile
                char buf[4096];
                const ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    m_conns.erase(it);
                    continue;
                }
                it->in.append(buf, static_cast<size_t>(n));
                std::string out;
                for (size_t end = it->in.find("\r\n"); end != std::string::npos; end = it->in.find("\r\n")) {
                    out += answer_to(it->in.substr(0, end));
                    it->in.erase(0, end + 2);
                    if (m_mode == Mode::answering_once && !out.empty()) break;
                }
                if (!out.empty()) send_all(ps[i].fd, out);
                if (m_mode == Mode::answering_once && !out.empty()) m_conns.erase(it);
            }
        }
    }

    struct Conn {
        Fd fd;
        std::string in;  // bytes of a command line not yet complete
    };
    Fd m_listener;
    const std::string m_box_id;
    const std::string m_box_mac;
    uint16_t m_port = 0;
    std::atomic<bool> m_run{true};
    std::atomic<int> m_accepted{0};
    std::mutex m_mtx;
    Mode m_mode = Mode::box;
    std::vector<Conn> m_conns;
    std::thread m_thread;
};

}  // namespace hostile
