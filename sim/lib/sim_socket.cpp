#include "sim_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kro_sim {

namespace {

sockaddr_in loopback_addr(uint16_t port, const std::string& ip = k_sim_ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (!is_loopback_ip(ip) || ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
        throw std::invalid_argument("sim socket: not a loopback address: " + ip);
    return a;
}

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("sim socket: ") + what + ": " + std::strerror(errno));
}

}  // namespace

bool is_loopback_ip(const std::string& ip) {
    in_addr a{};
    if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    // The address is in network byte order; after conversion the top byte is the first number of
    // the dotted text, 127 for 127.0.0.1.
    return (ntohl(a.s_addr) >> 24) == 127;
}

// Called without an argument it leaves -1 behind, so a repeated call or the destructor does not
// close the descriptor twice.
void UniqueFd::reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

UniqueFd tcp_listen_loopback(uint16_t port, const std::string& ip) {
    const sockaddr_in a = loopback_addr(port, ip);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) fail("socket");
    const int one = 1;
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // If this or listen fails, the exception unwinds fd, which closes the socket.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind");
    if (::listen(fd.get(), 16) != 0) fail("listen");
    return fd;
}

UniqueFd udp_socket_loopback(const std::string& ip) {
    const sockaddr_in a = loopback_addr(0, ip);
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) fail("socket");
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) fail("SO_BROADCAST");
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind");
    return fd;
}

UniqueFd tcp_accept(int listen_fd) {
    for (;;) {
        UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.valid()) {
            const int one = 1;
            (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        // A connection reset while queued is simply gone.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // An empty queue (EAGAIN) and any other error both end here, so the caller cannot tell
        // them apart by the result.
        return UniqueFd();
    }
}

uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

bool broadcast_datagram_loopback(int fd, uint16_t port, const std::string& bytes) {
    const sockaddr_in a = loopback_addr(port, k_sim_broadcast_ip);
    const ssize_t n =
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return n == static_cast<ssize_t>(bytes.size());
}

ssize_t send_some(int fd, const char* data, size_t size) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        // A full send buffer is reported as 0 bytes, so the caller keeps its data and tries again
        // later.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

}  // namespace kro_sim
