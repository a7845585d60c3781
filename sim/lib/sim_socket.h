// Loopback sockets for the simulated hub. Everything the simulator opens is
// bound to, or sends to, an address in 127.0.0.0/8 (127.0.0.1 unless a hub
// is given its own, as real hubs each have their own IP): a simulated hub
// never reaches the network.
#pragma once
#include <cstdint>
#include <string>

namespace kro_sim {

// An owned descriptor, closed on destruction.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : m_fd(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int m_fd;
};

// The IP text every simulated endpoint uses.
constexpr const char* k_sim_ip = "127.0.0.1";

// True for a dotted IPv4 text in 127.0.0.0/8.
bool is_loopback_ip(const std::string& ip);

// Non-blocking TCP listening socket on ip:port (0: a free port); ip must be
// a loopback address. Throws std::invalid_argument for any other address and
// std::runtime_error when the socket cannot be made.
UniqueFd tcp_listen_loopback(uint16_t port = 0, const std::string& ip = k_sim_ip);
// Non-blocking UDP socket bound to ip (loopback only) and a free port, so
// datagrams it sends carry that source address; it may broadcast. Throws on
// failure.
UniqueFd udp_socket_loopback(const std::string& ip = k_sim_ip);
// Accepts one pending connection as a non-blocking socket with no-delay on;
// invalid when none is pending.
UniqueFd tcp_accept(int listen_fd);
// Local port of a bound socket (0 when unknown).
uint16_t local_port(int fd);
// The loopback network's broadcast address: a datagram sent there reaches
// every socket bound to its port on this computer, as a hub's broadcast
// reaches every PC on its LAN, so that every program listening hears it.
constexpr const char* k_sim_broadcast_ip = "127.255.255.255";
// One datagram to 127.255.255.255:port from a socket of
// udp_socket_loopback(); false when it was not sent whole.
bool broadcast_datagram_loopback(int fd, uint16_t port, const std::string& bytes);
// Writes as much of `bytes` as the socket takes now. >= 0: bytes written;
// -1: the connection is gone.
ssize_t send_some(int fd, const char* data, size_t size);

}  // namespace kro_sim
