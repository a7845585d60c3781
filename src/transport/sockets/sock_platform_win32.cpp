// WinSock 2.2 behind the platform layer.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "sock_platform.h"

namespace sock_platform {

bool parse_ipv4(const std::string& text, in_addr* out) {
    return ::inet_pton(AF_INET, text.c_str(), out) == 1;
}

bool startup() {
    // Started once per process and never shut down: sockets may outlive any
    // object that could own the library.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        WSADATA data{};
        ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ok;
}

SockFd open_tcp() {
    startup();
    // Overlapped: recv_within's receive waits and reads in one call.
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
}

SockFd open_udp() {
    startup();
    SockFd fd = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd != INVALID_SOCKET) {
        // A datagram sent to a closed port must not make the next receive
        // on this socket fail with a reset.
        BOOL off = FALSE;
        DWORD ret = 0;
        (void)::WSAIoctl(fd, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
    }
    return fd;
}

int close(SockFd fd) { return ::closesocket(fd) == 0 ? 0 : -1; }

int set_block(SockFd fd, bool block) {
    u_long nb = block ? 0 : 1;
    return ::ioctlsocket(fd, FIONBIO, &nb) == 0 ? 0 : -1;
}

int last_error() { return ::WSAGetLastError(); }
void set_last_error(int err) { ::WSASetLastError(err); }

std::string error_text(int err) {
    char buf[256] = {0};
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(err), 0, buf, sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.')) {
        buf[--n] = '\0';
    }
    if (n == 0) return "socket error " + std::to_string(err);
    return std::string(buf, n);
}

int timeout_error() { return WSAETIMEDOUT; }
int address_error() { return WSAEADDRNOTAVAIL; }

bool error_would_block(int err) {
    return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEALREADY || err == WSAEINTR;
}

bool error_means_closed(int err) {
    switch (err) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAETIMEDOUT:
        case WSAENOTCONN:
        case WSAESHUTDOWN:
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
        case WSAENETRESET:
        case WSAENOTSOCK:
        case WSAEBADF:
            return true;
        default:
            return false;
    }
}

// WinSock raises no signal on a vanished peer, so no flag is needed.
int send(SockFd fd, const uint8_t* buf, int size) {
    if (size < 0) return -1;
    return ::send(fd, reinterpret_cast<const char*>(buf), size, 0);
}

int recv(SockFd fd, uint8_t* buf, int size, bool peek) {
    if (size < 0) return -1;
    return ::recv(fd, reinterpret_cast<char*>(buf), size, peek ? MSG_PEEK : 0);
}

namespace {
// The event an overlapped receive signals, one per reading thread for its
// lifetime: making one per receive would cost two more kernel calls.
struct RecvEvent {
    HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~RecvEvent() {
        if (handle != nullptr) ::CloseHandle(handle);
    }
};
thread_local RecvEvent t_recv_event;
}  // namespace

// A wait for readiness followed by a receive costs twice what one receive
// that waits does (most under Wine, whose server handles each call). An
// overlapped receive waits and reads in one; at the deadline it is
// cancelled, and bytes that completed it meanwhile still count.
int recv_within(SockFd fd, uint8_t* buf, int size, int timeout_ms) {
    if (size < 0) return -1;
    HANDLE ev = t_recv_event.handle;
    if (ev == nullptr) {
        wait_one(fd, true, false, timeout_ms);
        return recv(fd, buf, size, false);
    }
    // No ResetEvent: starting the receive clears the event (the I/O manager
    // does, for every overlapped call given one), and under Wine each extra
    // call is a round trip to the server on every packet.
    WSAOVERLAPPED ov{};
    ov.hEvent = ev;
    WSABUF wb;
    wb.len = static_cast<ULONG>(size);
    wb.buf = reinterpret_cast<char*>(buf);
    DWORD n = 0;
    DWORD flags = 0;
    if (::WSARecv(fd, &wb, 1, &n, &flags, &ov, nullptr) == 0) return static_cast<int>(n);
    int err = ::WSAGetLastError();
    if (err != WSA_IO_PENDING) {
        ::WSASetLastError(err);
        return -1;
    }
    if (::WaitForSingleObject(ev, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
        ::CancelIoEx(reinterpret_cast<HANDLE>(fd), &ov);
    }
    // Waits for the receive to end, by data or by the cancel: the buffer and
    // the OVERLAPPED record are not released before.
    if (::WSAGetOverlappedResult(fd, &ov, &n, TRUE, &flags)) return static_cast<int>(n);
    err = ::WSAGetLastError();
    ::WSASetLastError(err == WSA_OPERATION_ABORTED || err == ERROR_OPERATION_ABORTED ? WSAEWOULDBLOCK : err);
    return -1;
}

int sendto(SockFd fd, const uint8_t* buf, int size, const sockaddr_in& to) {
    if (size < 0) return -1;
    return ::sendto(fd, reinterpret_cast<const char*>(buf), size, 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof(to));
}

int recvfrom(SockFd fd, uint8_t* buf, int size, sockaddr_in* from) {
    if (size < 0) return -1;
    sockaddr_in tmp{};
    int len = sizeof(tmp);
    // A datagram longer than the buffer fails with WSAEMSGSIZE and is
    // consumed: it is dropped, never handed on cut short.
    int n = ::recvfrom(fd, reinterpret_cast<char*>(buf), size, 0, reinterpret_cast<sockaddr*>(&tmp), &len);
    if (n < 0) return -1;
    if (from) *from = tmp;
    return n;
}

int bind(SockFd fd, const sockaddr_in& addr) {
    // Exclusive use, as on the POSIX side: a second process binding the same
    // port fails instead of sharing its datagrams.
    BOOL on = TRUE;
    (void)::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : -1;
}

int bind_shared(SockFd fd, const sockaddr_in& addr) {
    // SO_REUSEADDR lets every process that sets it bind the port; WinSock
    // then copies each broadcast datagram to all of them.
    BOOL on = TRUE;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return -1;
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : -1;
}

int connect_start(SockFd fd, const sockaddr_in& addr) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return 0;
    const int err = ::WSAGetLastError();
    return (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) ? 1 : -1;
}

int pending_error(SockFd fd) {
    int err = 0;
    int len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return -1;
    return err;
}

int wait_one(SockFd fd, bool for_read, bool for_write, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = fd;
    p.events = static_cast<SHORT>((for_read ? POLLRDNORM : 0) | (for_write ? POLLWRNORM : 0));
    int r = ::WSAPoll(&p, 1, timeout_ms);
    if (r == SOCKET_ERROR) return -1;
    if (r == 0) return 0;
    // A failed connect shows as an error event; the caller reads the pending
    // error to tell.
    return 1;
}

int wait_readable(const std::vector<SockFd>& fds, int timeout_ms, std::vector<SockFd>& ready) {
    ready.clear();
    if (fds.size() > wait_capacity()) {
        ::WSASetLastError(WSAEINVAL);
        return -1;
    }
    // select() with the platform's 64-socket set, as the readiness wait of
    // the hub listener expects.
    fd_set rd;
    fd_set ex;
    FD_ZERO(&rd);
    FD_ZERO(&ex);
    for (SockFd fd : fds) {
        FD_SET(fd, &rd);
        FD_SET(fd, &ex);
    }
    timeval tv{};
    timeval* ptv = nullptr;
    if (timeout_ms >= 0) {
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
        ptv = &tv;
    }
    if (fds.empty()) {
        ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
        return 0;
    }
    int r = ::select(0, &rd, nullptr, &ex, ptv);
    if (r == SOCKET_ERROR) return -1;
    if (r == 0) return 0;
    for (SockFd fd : fds) {
        if (FD_ISSET(fd, &rd) || FD_ISSET(fd, &ex)) ready.push_back(fd);
    }
    return static_cast<int>(ready.size());
}

size_t wait_capacity() { return FD_SETSIZE; }

int set_nodelay(SockFd fd, bool on) {
    BOOL v = on ? TRUE : FALSE;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof(v)) == 0 ? 0
                                                                                                         : -1;
}

int set_keepalive_on(SockFd fd) {
    BOOL v = TRUE;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&v), sizeof(v)) == 0 ? 0
                                                                                                         : -1;
}

int set_keepalive_timing(SockFd fd, uint32_t idle_ms, uint32_t interval_ms) {
    // The probe count stays the platform's default.
    tcp_keepalive ka{};
    ka.onoff = 1;
    ka.keepalivetime = idle_ms;
    ka.keepaliveinterval = interval_ms;
    DWORD ret = 0;
    return ::WSAIoctl(fd, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &ret, nullptr, nullptr) == 0 ? 0 : -1;
}

int shutdown(SockFd fd, int how) {
    int h = how == 0 ? SD_RECEIVE : (how == 1 ? SD_SEND : SD_BOTH);
    return ::shutdown(fd, h) == 0 ? 0 : -1;
}

uint16_t local_port(SockFd fd) {
    sockaddr_in a{};
    int len = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

}  // namespace sock_platform
