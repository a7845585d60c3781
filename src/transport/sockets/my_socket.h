// Small IPv4 socket wrappers for the hub listener, the network channel and
// the notification pipe. Every socket is non-blocking from the start. The
// wrappers never throw: failures come back as -1, 1, false or an empty
// pointer, and the last socket error stays readable through TSockErrno.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sock_platform.h"

namespace MySocket {

using SockFd = sock_platform::SockFd;
constexpr SockFd kInvalidSock = sock_platform::kInvalidSock;

enum E_Error { e_error = -1, e_error_normal = 0, e_error_error = 1, e_error_timeout = 2 };

// Starts the platform's socket library once per process; thread-safe.
void socket_start();

// The calling thread's last socket error: constructing from a number sets
// it, reading as int returns the current one.
class TSockErrno {
public:
    TSockErrno() = default;
    explicit TSockErrno(int err) { sock_platform::set_last_error(err); }
    operator int() const { return sock_platform::last_error(); }
};

// Text of the calling thread's last socket error.
std::string last_error_text();

// Fills `out` with family, port (network order) and the dotted-decimal IP, or
// the any-address for an empty text. 0 on success, 1 when the text does not
// parse (the address is then 0.0.0.0).
int ip_to_socket_in(int family, sockaddr_in* out, const std::string& ip, uint16_t port);

// true: blocking; false: non-blocking.
int set_sock_block(SockFd fd, bool block);

// One connected TCP socket. Always held through a shared_ptr; others keep
// weak_ptrs.
class TcpConn {
public:
    explicit TcpConn(SockFd fd);
    ~TcpConn();
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;

    // One send. Bytes sent (possibly fewer than size) or -1.
    int send(const uint8_t* buf, int size);
    // One receive, after waiting up to the read time-out for data when one is
    // set. flag is 0 or peek_flag. Bytes, 0 when the peer closed, -1 otherwise
    // (also when no data is there).
    int recv(uint8_t* buf, int size, int flag);
    // Whether the connection is gone, judged from a receive's result: never
    // for a result above 0; for 0 or -1 only when the stack signalled an
    // orderly close or an error of the connection, not for "no data yet".
    bool f_is_close(int recv_ret) const;
    // 4294967295: blocking receives. Anything else: a receive waits up to ms
    // for data (0: no wait). Where the platform can time a blocking receive
    // (POSIX), the socket does so itself and a read is one call; sends never
    // wait either way.
    void set_read_timeout(uint32_t ms);
    int set_nodelay(bool on);
    // Keep-alive on; first probe after 10 s of silence, then one every
    // keepalive_intvl seconds. -1 when keep-alive cannot be switched on.
    int set_keepalive(int keepalive_intvl, int keepalive_cnt, int keepalive_idle);
    // Runs when the object is destroyed, before its socket is closed.
    void register_del(std::function<void()> cb) { at_del = std::move(cb); }
    int shutdown(int how);
    // e_error_error when already closed; else the platform's result.
    int close();
    SockFd get_handle() const { return socket; }

    static constexpr int peek_flag = 2;
    static constexpr int shut_both = 2;

private:
    SockFd socket;
    bool block_flag = false;
    bool timed_block = false;  // blocking, the socket times each receive out after r_timeout_ms
    uint32_t r_timeout_ms = 0;
    std::function<void()> at_del;
    // Set by a receive whose result says the connection is gone.
    bool closed_seen = false;
};

// Connects with a bounded wait.
class MyTcpClient {
public:
    MyTcpClient();
    ~MyTcpClient();
    MyTcpClient(const MyTcpClient&) = delete;
    MyTcpClient& operator=(const MyTcpClient&) = delete;

    // Waits at most 500 ms. A connection is returned only once it is
    // established; otherwise empty, with the reason in TSockErrno (the
    // time-out error number when nothing answered in time).
    std::shared_ptr<TcpConn> connect(const std::string& ip, uint16_t port);

    // The same in two steps, for a caller that must not block: start()
    // begins the connection, check() waits at most wait_ms (0: only looks)
    // and take() hands over the established connection.
    enum class State { connected, pending, failed };
    State start(const std::string& ip, uint16_t port);
    State check(int wait_ms);
    std::shared_ptr<TcpConn> take();

    static constexpr int connect_wait_ms = 500;

private:
    std::weak_ptr<TcpConn> conn_;
    SockFd client;
};

// A socket closed when the last share lets go.
class AutoCLoseSock {
public:
    explicit AutoCLoseSock(SockFd f) : fd(f) {}
    ~AutoCLoseSock();
    AutoCLoseSock(const AutoCLoseSock&) = delete;
    AutoCLoseSock& operator=(const AutoCLoseSock&) = delete;
    SockFd fd;
};

class UdpConn;

class MyUdp {
public:
    MyUdp();
    // Empty ip: all local addresses; port 0: any free port. 0 or 1.
    // shared: other processes may bind the port too (each then hears every
    // broadcast to it).
    int bind(const std::string& ip, uint16_t port, bool shared = false);
    // One datagram; -1 on error or when it does not fit in size bytes.
    int recvfrom(uint8_t* buf, int size, sockaddr_in* from);
    // A sender to (ip, port) sharing this socket; nothing is sent.
    std::shared_ptr<UdpConn> connect(const std::string& ip, uint16_t port);
    SockFd get_handle() const { return udp_fd ? udp_fd->fd : kInvalidSock; }
    // The bound local port, 0 when not bound.
    uint16_t local_port() const;

private:
    std::shared_ptr<AutoCLoseSock> udp_fd;
};

// Datagrams to one destination from a shared UDP socket.
class UdpConn {
public:
    UdpConn(std::shared_ptr<AutoCLoseSock> sock, const std::string& ip, uint16_t port);
    ~UdpConn();
    UdpConn(const UdpConn&) = delete;
    UdpConn& operator=(const UdpConn&) = delete;

    // Bytes sent, -1 on failure, 0 without a socket or destination.
    int send(const uint8_t* buf, int size);
    int close();
    void register_del(std::function<void()> cb) { at_del = std::move(cb); }

private:
    std::shared_ptr<AutoCLoseSock> udp_fd;
    std::unique_ptr<sockaddr_in> addr;
    std::function<void()> at_del;
};

// Whether a dotted-decimal IPv4 text lies in 127.0.0.0/8.
bool is_loopback_ipv4(const std::string& ip);
bool is_loopback_ipv4(const sockaddr_in& addr);

}  // namespace MySocket
