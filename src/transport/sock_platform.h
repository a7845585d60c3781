// The thin layer between the socket wrappers and the platform's IPv4 socket
// interface. Everything above it works on SockFd and sockaddr_in only, so a
// port to another socket interface replaces this header's platform block and
// its one implementation file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

namespace sock_platform {

#if defined(_WIN32)
using SockFd = SOCKET;
constexpr SockFd kInvalidSock = INVALID_SOCKET;
#else
using SockFd = int;
constexpr SockFd kInvalidSock = -1;
#endif

// Dotted-decimal text to an IPv4 address (network order). false when the
// text is not one.
bool parse_ipv4(const std::string& text, in_addr* out);

// Starts the platform's socket library; idempotent.
bool startup();

SockFd open_tcp();
SockFd open_udp();
// 0 or -1.
int close(SockFd fd);
// 0 or -1.
int set_block(SockFd fd, bool block);

// The calling thread's last socket error.
int last_error();
void set_last_error(int err);
// Readable text for a socket error number.
std::string error_text(int err);
// The error number a timed-out wait reports.
int timeout_error();
// The error number for an address that cannot be used.
int address_error();
// The operation could not complete at once (no data yet, buffer full,
// connect under way).
bool error_would_block(int err);
// The stack has signalled that the connection is gone (reset, keep-alive
// failure, aborted, not connected, broken pipe).
bool error_means_closed(int err);

// One send; never raises a signal when the peer has gone. Bytes sent or -1.
int send(SockFd fd, const uint8_t* buf, int size);
// One receive (optionally a peek). Bytes, 0 on orderly close, or -1.
int recv(SockFd fd, uint8_t* buf, int size, bool peek);
// One receive that waits at most timeout_ms for data to come: bytes, 0 on
// orderly close, or -1 (the would-block error when the time ran out).
int recv_within(SockFd fd, uint8_t* buf, int size, int timeout_ms);
// One datagram to `to`. Bytes sent or -1.
int sendto(SockFd fd, const uint8_t* buf, int size, const sockaddr_in& to);
// One datagram. A datagram longer than `size` is consumed and reported as -1
// (it is never handed over cut short). `from` may be null.
int recvfrom(SockFd fd, uint8_t* buf, int size, sockaddr_in* from);

int bind(SockFd fd, const sockaddr_in& addr);
// Binds so that other processes that do the same may bind the same port:
// each of them then receives every broadcast datagram sent to it (a unicast
// datagram reaches only one). 0 or -1.
int bind_shared(SockFd fd, const sockaddr_in& addr);
// 0 when connected at once, 1 when the connection is under way, -1 on error.
int connect_start(SockFd fd, const sockaddr_in& addr);
// The socket's pending error (SO_ERROR); -1 when it cannot be read.
int pending_error(SockFd fd);

// Waits for one socket. >0 when ready, 0 on time-out, -1 on error.
int wait_one(SockFd fd, bool for_read, bool for_write, int timeout_ms);
// Waits until any of `fds` is readable (or has a pending close or error),
// at most timeout_ms. `ready` receives the readable ones, in `fds` order.
// >0 when some are ready, 0 on time-out, -1 on error.
int wait_readable(const std::vector<SockFd>& fds, int timeout_ms, std::vector<SockFd>& ready);
// How many sockets wait_readable can watch at once.
size_t wait_capacity();

int set_nodelay(SockFd fd, bool on);
// Switches keep-alive on. 0 or -1.
int set_keepalive_on(SockFd fd);
// First probe after idle_ms of silence, then one every interval_ms. 0 or -1.
int set_keepalive_timing(SockFd fd, uint32_t idle_ms, uint32_t interval_ms);
// how: 0 receive, 1 send, 2 both. 0 or -1.
int shutdown(SockFd fd, int how);
// The local port the socket is bound to, 0 when unknown.
uint16_t local_port(SockFd fd);

}  // namespace sock_platform
