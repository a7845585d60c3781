/*
 * Gives raw sock_platform handles an owner and a uniform way to wait, send, receive and close. On
 * the TCP side MyTcpClient opens a non-blocking socket, start() begins a connection, check()
 * settles a pending one, and take() moves the handle into a TcpConn, which closes it. On the UDP
 * side MyUdp and the UdpConn senders it makes share one handle, closed when the last holder lets
 * go. Failed calls leave their reason in the thread's last socket error, which last_error_text()
 * reads.
 */
#include "my_socket.h"

#include <cstring>

#include "sock_recv_timeout.h"
#include "wq_log.h"

namespace MySocket {

namespace sp = sock_platform;

void socket_start() {
    // Thread-safe one-time start; the library is never shut down.
    static const bool started = sp::startup();
    (void)started;
}

std::string last_error_text() { return sp::error_text(sp::last_error()); }

// Returns 0 on success and 1 on failure, the reverse of the parser's own result. An empty text is
// a success and means every local interface, which suits bind(); callers that need a real
// destination must refuse an empty text themselves.
int ip_to_socket_in(int family, sockaddr_in* out, const std::string& ip, uint16_t port) {
    if (out == nullptr) return 1;
    std::memset(out, 0, sizeof(*out));
    out->sin_family = static_cast<decltype(out->sin_family)>(family);
    out->sin_port = htons(port);
    if (ip.empty()) {
        out->sin_addr.s_addr = htonl(INADDR_ANY);
        return 0;
    }
    // 1 when the text parsed, as the platform's parser reports it.
    int error = sp::parse_ipv4(ip, &out->sin_addr) ? 1 : 0;
    WQ_ASSERT_STR(error == 1, "");
    error = (error == 1) ? 0 : 1;
    WQ_ASSERT_STR(error == 0, "");
    if (error != 0) out->sin_addr.s_addr = 0;
    return error;
}

int set_sock_block(SockFd fd, bool block) { return sp::set_block(fd, block); }

bool is_loopback_ipv4(const sockaddr_in& addr) {
    return (ntohl(addr.sin_addr.s_addr) >> 24) == 127u;
}

bool is_loopback_ipv4(const std::string& ip) {
    sockaddr_in a{};
    // Text that is not dotted-decimal, a host name such as "localhost" included, is reported as
    // not loopback, since no name is looked up.
    if (!sp::parse_ipv4(ip, &a.sin_addr)) return false;
    return is_loopback_ipv4(a);
}

// ---- TcpConn ---------------------------------------------------------------

TcpConn::TcpConn(SockFd fd) : socket(fd) {
    socket_start();
    if (socket != kInvalidSock) sp::set_block(socket, false);
    WQ_LOG("TcpConn new %d\n\n", static_cast<int>(socket));
}

TcpConn::~TcpConn() {
    // The callback runs while the socket is still open, before the shutdown and close below.
    if (at_del) {
        try {
            at_del();
        } catch (...) {
            // A clean-up must not take the destructor down with it.
        }
    }
    if (socket != kInvalidSock) {
        WQ_LOG("TcpConn close %d\n\n", static_cast<int>(socket));
        shutdown(shut_both);
        close();
    }
}

// Makes a single send attempt, so the result may be less than size and the caller has to send the
// rest.
int TcpConn::send(const uint8_t* buf, int size) {
    if (socket == kInvalidSock || buf == nullptr) return -1;
    return sp::send(socket, buf, size);
}

int TcpConn::recv(uint8_t* buf, int size, int flag) {
    if (socket == kInvalidSock || buf == nullptr) return -1;
    const bool peek = (flag & peek_flag) != 0;
    int n = 0;
    // Waiting is done here only when the socket does not wait by itself. After set_read_timeout()
    // put it in blocking or self-timed mode, or with a timeout of 0, one plain receive is enough.
    if (!block_flag && !timed_block && r_timeout_ms > 0) {
        // The platform calls take a signed int, so a longer wait is capped: 3000000000 ms becomes
        // 2147483647 instead of turning negative.
        const int wait_ms = static_cast<int>(r_timeout_ms > 0x7fffffffu ? 0x7fffffffu : r_timeout_ms);
        if (peek) {
            // Whatever the wait's outcome, one receive follows.
            sp::wait_one(socket, true, false, wait_ms);
            n = sp::recv(socket, buf, size, true);
        } else {
            n = sp::recv_within(socket, buf, size, wait_ms);
        }
    } else {
        n = sp::recv(socket, buf, size, peek);
    }
    // Zero bytes mean an orderly close only if some were asked for; a receive with size 0 also
    // returns 0 and must not mark the connection closed.
    if (n == 0 && size > 0) {
        closed_seen = true;
    } else if (n < 0) {
        // The error is saved first and put back afterwards, so the caller still finds the
        // receive's own error in last_error().
        int err = sp::last_error();
        if (sp::error_means_closed(err)) closed_seen = true;
        sp::set_last_error(err);
    }
    return n;
}

// Tells a closed connection from a read that merely timed out, both of which can follow a
// non-positive result. Received data always wins, so bytes that arrived are handled before the
// close is reported. A close once seen is remembered for later calls.
bool TcpConn::f_is_close(int recv_ret) const {
    if (recv_ret > 0) return false;
    return closed_seen || socket == kInvalidSock;
}

void TcpConn::set_read_timeout(uint32_t ms) {
    if (socket == kInvalidSock) return;
    // The socket's own receive timeout must go before another mode is chosen, otherwise a read
    // meant to wait forever would still end early.
    if (timed_block) {
        sp::clear_recv_timeout(socket);
        timed_block = false;
    }
    // The largest value means wait without limit. r_timeout_ms can keep its old value because
    // recv() ignores it while block_flag is set.
    if (ms == 0xFFFFFFFFu) {
        if (sp::set_block(socket, true) == 0) block_flag = true;
        return;
    }
    // Where the socket can time its own receives, a read is one call that
    // sleeps until data comes: half the calls of a wait and a receive, on
    // the path every packet of a box on a hub takes.
    if (ms > 0 && sp::set_blocking_recv_timeout(socket, ms) == 0) {
        timed_block = true;
        block_flag = false;
        r_timeout_ms = ms;
        return;
    }
    // Reached for a timeout of 0 or when the socket cannot time its own receives. It stays
    // non-blocking and recv() does the waiting, or returns at once for 0.
    if (sp::set_block(socket, false) == 0) block_flag = false;
    r_timeout_ms = ms;
}

int TcpConn::set_nodelay(bool on) {
    if (socket != kInvalidSock) sp::set_nodelay(socket, on);
    return 0;
}

int TcpConn::set_keepalive(int keepalive_intvl, int keepalive_cnt, int keepalive_idle) {
    (void)keepalive_cnt;  // the platform's default probe count applies
    (void)keepalive_idle; // the first probe always follows 10 s of silence
    if (socket == kInvalidSock || sp::set_keepalive_on(socket) != 0) return e_error;
    // The interval arrives in seconds and is passed on in milliseconds: 5 becomes 5000, while 0 or
    // a negative value becomes 1000.
    uint32_t intvl_ms = keepalive_intvl > 0 ? static_cast<uint32_t>(keepalive_intvl) * 1000u : 1000u;
    // The result is not checked: keep-alive is already on, and a refused timing does not turn the
    // call into a failure.
    sp::set_keepalive_timing(socket, 10000u, intvl_ms);
    return e_error_normal;
}

int TcpConn::shutdown(int how) {
    if (socket == kInvalidSock) return -1;
    return sp::shutdown(socket, how);
}

int TcpConn::close() {
    if (socket == kInvalidSock) return e_error_error;
    WQ_LOG("TcpConn close %d\n\n", static_cast<int>(socket));
    int r = sp::close(socket);
    // The handle is forgotten even if closing failed, because the system may reuse its number. A
    // second close() then returns e_error_error and the destructor has nothing left to do.
    socket = kInvalidSock;
    return r;
}

// ---- MyTcpClient -----------------------------------------------------------

MyTcpClient::MyTcpClient() {
    socket_start();
    client = sp::open_tcp();
    if (client != kInvalidSock) sp::set_block(client, false);
}

MyTcpClient::~MyTcpClient() {
    if (client != kInvalidSock) sp::close(client);
}

// Never waits. On pending the caller goes on with check(), on connected it may call take()
// directly.
MyTcpClient::State MyTcpClient::start(const std::string& ip, uint16_t port) {
    if (client == kInvalidSock) return State::failed;
    sockaddr_in addr{};
    // An empty or unparsable text would mean the any-address, which some
    // stacks quietly turn into this host: refuse it instead.
    if (ip.empty() || ip_to_socket_in(AF_INET, &addr, ip, port) != 0) {
        sp::set_last_error(sp::address_error());
        return State::failed;
    }
    const int started = sp::connect_start(client, addr);
    if (started < 0) return State::failed;
    return started == 1 ? State::pending : State::connected;
}

// Can be called repeatedly while it returns pending, so a caller may wait in short slices and do
// other work between them.
MyTcpClient::State MyTcpClient::check(int wait_ms) {
    if (client == kInvalidSock) return State::failed;
    const int w = sp::wait_one(client, true, true, wait_ms);
    if (w == 0) return State::pending;
    if (w < 0) return State::failed;
    // Writable also means "failed" on some stacks: only a socket without
    // a pending error is connected.
    const int err = sp::pending_error(client);
    if (err != 0) {
        // A result of -1 means the pending error could not be read; it is no error number, so the
        // last error is left as it is.
        if (err > 0) sp::set_last_error(err);
        return State::failed;
    }
    return State::connected;
}

std::shared_ptr<TcpConn> MyTcpClient::take() {
    if (client == kInvalidSock) return nullptr;
    auto conn = std::make_shared<TcpConn>(client);
    // Ownership has moved to the TcpConn. Without this the destructor would close a socket that is
    // in use; it also makes later start(), check() and take() calls fail.
    client = kInvalidSock;
    conn_ = conn;
    return conn;
}

// Blocks for at most connect_wait_ms. After a failure or time-out the socket stays with this
// object and is closed by its destructor.
std::shared_ptr<TcpConn> MyTcpClient::connect(const std::string& ip, uint16_t port) {
    State st = start(ip, port);
    if (st == State::pending) {
        st = check(connect_wait_ms);
        if (st == State::pending) sp::set_last_error(sp::timeout_error());
    }
    return st == State::connected ? take() : nullptr;
}

// ---- UDP -------------------------------------------------------------------

AutoCLoseSock::~AutoCLoseSock() {
    if (fd != kInvalidSock) sp::close(fd);
}

MyUdp::MyUdp() {
    socket_start();
    SockFd fd = sp::open_udp();
    WQ_ASSERT_STR((int)fd >= 0, "");
    if (fd != kInvalidSock) sp::set_block(fd, false);
    // The holder is made even when opening failed; the other methods test the handle in it before
    // use.
    udp_fd = std::make_shared<AutoCLoseSock>(fd);
}

// Returns 0 or 1. An empty ip binds to every interface, and with port 0 the system picks a free
// port that local_port() then reports.
int MyUdp::bind(const std::string& ip, uint16_t port, bool shared) {
    sockaddr_in addr{};
    int error = ip_to_socket_in(AF_INET, &addr, ip, port);
    if (error == 0 && get_handle() != kInvalidSock)
        error = (shared ? sp::bind_shared(get_handle(), addr) : sp::bind(get_handle(), addr)) == 0 ? 0 : 1;
    else if (error == 0)
        error = 1;
    const std::string msg = "\"" + ip + "\"" + std::to_string(port);
    WQ_ASSERT_STR(error == 0, msg.c_str());
    return error;
}

int MyUdp::recvfrom(uint8_t* buf, int size, sockaddr_in* from) {
    if (get_handle() == kInvalidSock || buf == nullptr) return -1;
    return sp::recvfrom(get_handle(), buf, size, from);
}

// Sends nothing over the network: it only pairs the shared socket with a destination. The returned
// sender keeps the socket open even after this MyUdp is gone.
std::shared_ptr<UdpConn> MyUdp::connect(const std::string& ip, uint16_t port) {
    return std::make_shared<UdpConn>(udp_fd, ip, port);
}

uint16_t MyUdp::local_port() const {
    return get_handle() == kInvalidSock ? 0 : sp::local_port(get_handle());
}

UdpConn::UdpConn(std::shared_ptr<AutoCLoseSock> sock, const std::string& ip, uint16_t port)
    : udp_fd(std::move(sock)) {
    if (!udp_fd || udp_fd->fd == kInvalidSock) return;
    auto a = std::make_unique<sockaddr_in>();
    // An unparsable text leaves the sender without a destination rather
    // than aiming it at the any-address.
    if (ip.empty() || ip_to_socket_in(AF_INET, a.get(), ip, port) != 0) return;
    addr = std::move(a);
}

UdpConn::~UdpConn() {
    if (at_del) {
        try {
            at_del();
        } catch (...) {
        }
    }
    if (udp_fd) close();
}

// Without a socket or destination the result is 0, not -1, so a sender made from a bad address
// drops its data without an error.
int UdpConn::send(const uint8_t* buf, int size) {
    if (!udp_fd || udp_fd->fd == kInvalidSock || !addr) return 0;
    return sp::sendto(udp_fd->fd, buf, size, *addr);
}

// Gives up only this sender's reference; the socket closes here only if nobody else holds it.
int UdpConn::close() {
    addr.reset();
    udp_fd.reset();
    return 0;
}

}  // namespace MySocket
