// POSIX sockets behind the platform layer.
#if !defined(_WIN32)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sock_platform.h"

namespace sock_platform {

// Thin wrappers that turn POSIX socket calls into the plain results the socket classes work with:
// mostly 0 or a byte count for success and -1 for failure, with the reason left in errno. The
// layer keeps no state of its own; callers pass the descriptor in and read last_error() before
// another call can overwrite it. A bounded connect runs open_tcp, set_block(false), connect_start,
// wait_one for writing and then pending_error, which tells success from failure. Calls to the
// system go through the :: prefix, since many functions here bear the same name as the call they
// wrap.
bool parse_ipv4(const std::string& text, in_addr* out) {
    return ::inet_pton(AF_INET, text.c_str(), out) == 1;
}

// POSIX sockets need no library start; this exists to match the WinSock side.
bool startup() { return true; }

SockFd open_tcp() { return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }
SockFd open_udp() { return ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

int close(SockFd fd) { return ::close(fd) == 0 ? 0 : -1; }

int set_block(SockFd fd, bool block) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    // Changes only O_NONBLOCK in the flags just read, so the descriptor's other status flags
    // survive.
    flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;
}

int last_error() { return errno; }
void set_last_error(int err) { errno = err; }

std::string error_text(int err) {
    char buf[256] = {0};
    // The GNU variant may return a static text instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* s = ::strerror_r(err, buf, sizeof(buf));
    return s ? std::string(s) : std::string();
#else
    if (::strerror_r(err, buf, sizeof(buf)) != 0) return "socket error " + std::to_string(err);
    return std::string(buf);
#endif
}

int timeout_error() { return ETIMEDOUT; }
int address_error() { return EADDRNOTAVAIL; }

bool error_would_block(int err) {
    // An || chain rather than a switch: where EAGAIN and EWOULDBLOCK are the same number, as on
    // Linux, two case labels would not compile.
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EINTR;
}

bool error_means_closed(int err) {
    switch (err) {
        case ECONNRESET:
        case ECONNABORTED:
        case ETIMEDOUT:
        case ENOTCONN:
        case EPIPE:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETRESET:
        // A descriptor that is no longer open, or is not a socket, counts as a lost connection
        // too.
        case EBADF:
        case ENOTSOCK:
            return true;
        default:
            return false;
    }
}

// MSG_NOSIGNAL makes a vanished peer show up as EPIPE instead of a SIGPIPE that would by default
// end the process.
int send(SockFd fd, const uint8_t* buf, int size) {
    if (size < 0) return -1;
    // Never waits, also on a socket made blocking for timed receives.
    ssize_t n = ::send(fd, buf, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    return static_cast<int>(n);
}

int recv(SockFd fd, uint8_t* buf, int size, bool peek) {
    // Cast to size_t, a negative size would become a huge length and let the kernel write past the
    // buffer.
    if (size < 0) return -1;
    ssize_t n = ::recv(fd, buf, static_cast<size_t>(size), peek ? MSG_PEEK : 0);
    return static_cast<int>(n);
}

int recv_within(SockFd fd, uint8_t* buf, int size, int timeout_ms) {
    // Whatever the wait's outcome, one receive follows: a timed-out one
    // reports would-block on the non-blocking socket.
    wait_one(fd, true, false, timeout_ms);
    return recv(fd, buf, size, false);
}

int sendto(SockFd fd, const uint8_t* buf, int size, const sockaddr_in& to) {
    if (size < 0) return -1;
    ssize_t n = ::sendto(fd, buf, static_cast<size_t>(size), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    return static_cast<int>(n);
}

int recvfrom(SockFd fd, uint8_t* buf, int size, sockaddr_in* from) {
    if (size < 0) return -1;
    sockaddr_in tmp{};
    socklen_t len = sizeof(tmp);
    // MSG_TRUNC reports the datagram's real length, so a datagram longer than
    // the buffer is recognised (and dropped) instead of being handed on cut.
    ssize_t n = ::recvfrom(fd, buf, static_cast<size_t>(size), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&tmp), &len);
    if (n < 0) return -1;
    // With a 1500-byte buffer and a 2000-byte datagram n is 2000, so the call fails with EMSGSIZE
    // and leaves *from untouched.
    if (n > size) {
        errno = EMSGSIZE;
        return -1;
    }
    if (from) *from = tmp;
    return static_cast<int>(n);
}

int bind(SockFd fd, const sockaddr_in& addr) {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : -1;
}

int bind_shared(SockFd fd, const sockaddr_in& addr) {
    // SO_REUSEADDR, not SO_REUSEPORT: with the latter the stack would share
    // out broadcasts too instead of copying them to every socket.
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) return -1;
    return bind(fd, addr);
}

int connect_start(SockFd fd, const sockaddr_in& addr) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return 0;
    // 1 means the attempt goes on in the background, also after an interrupting signal; wait for
    // writability, then ask pending_error.
    return (errno == EINPROGRESS || errno == EINTR) ? 1 : -1;
}

int pending_error(SockFd fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    // Reading SO_ERROR also clears it, so a second call no longer returns the same failure.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    return err;
}

int wait_one(SockFd fd, bool for_read, bool for_write, int timeout_ms) {
    pollfd p{};
    p.fd = fd;
    p.events = static_cast<short>((for_read ? POLLIN : 0) | (for_write ? POLLOUT : 0));
    int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) return r;
    // poll reports errors and hang-ups even when not asked for, so 1 means "something happened",
    // not that the transfer will succeed.
    return 1;
}

int wait_readable(const std::vector<SockFd>& fds, int timeout_ms, std::vector<SockFd>& ready) {
    ready.clear();
    std::vector<pollfd> ps(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
        ps[i].fd = fds[i];
        ps[i].events = POLLIN;
    }
    int r = ::poll(ps.data(), static_cast<nfds_t>(ps.size()), timeout_ms);
    if (r <= 0) return r;
    for (size_t i = 0; i < ps.size(); ++i) {
        // Broken or closed descriptors are handed over as ready as well; otherwise poll would
        // return at once each time without the caller learning which one is at fault.
        if (ps[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ready.push_back(fds[i]);
    }
    return static_cast<int>(ready.size());
}

// poll takes an array of any length, unlike the fixed set used on Windows.
size_t wait_capacity() { return static_cast<size_t>(-1); }

int set_nodelay(SockFd fd, bool on) {
    int v = on ? 1 : 0;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v)) == 0 ? 0 : -1;
}

int set_keepalive_on(SockFd fd) {
    int v = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof(v)) == 0 ? 0 : -1;
}

int set_keepalive_timing(SockFd fd, uint32_t idle_ms, uint32_t interval_ms) {
    int rc = 0;
#if defined(TCP_KEEPIDLE)
    // The option counts whole seconds, so milliseconds round up: 1500 gives 2499 / 1000 = 2. Zero
    // gives 0 and is raised to 1 below.
    int idle = static_cast<int>((idle_ms + 999) / 1000);
    if (idle < 1) idle = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0) rc = -1;
#else
    (void)idle_ms;
#endif
#if defined(TCP_KEEPINTVL)
    int intvl = static_cast<int>((interval_ms + 999) / 1000);
    if (intvl < 1) intvl = 1;
    // Tried even if the idle time was refused; rc keeps either failure.
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl)) != 0) rc = -1;
#else
    (void)interval_ms;
#endif
    return rc;
}

int shutdown(SockFd fd, int how) {
    // Any value other than 0 or 1 shuts down both directions.
    int h = how == 0 ? SHUT_RD : (how == 1 ? SHUT_WR : SHUT_RDWR);
    return ::shutdown(fd, h) == 0 ? 0 : -1;
}

uint16_t local_port(SockFd fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    // 0 stands for failure here, and is also what an unbound socket reports.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

}  // namespace sock_platform
#endif
