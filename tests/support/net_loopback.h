// Minimal loopback peers for socket tests: a TCP listener that accepts and a
// raw UDP socket, written directly on POSIX sockets so that the code under
// test is checked against an independent implementation. Only 127.0.0.1.
#pragma once
#include "log_capture.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wq_log.h"

namespace netpeer {

using ::LogCapture;

// 127.0.0.host_byte:port (any address in 127/8 is this computer).
inline sockaddr_in loopback(uint16_t port, uint8_t host_byte = 1) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7f000000u | host_byte);
    return a;
}

inline uint16_t local_port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Waits until fd is readable, at most timeout_ms.
inline bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// A connected TCP socket owned by the test.
class Sock {
public:
    explicit Sock(int fd = -1) : fd_(fd) {}
    ~Sock() { reset(); }
    Sock(Sock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Sock& operator=(Sock&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with an RST instead of a FIN.
    void reset_hard() {
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        reset();
    }
    bool send_all(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads what arrives within timeout_ms (stops early at `want` bytes).
    std::string recv_some(size_t want, int timeout_ms) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < want) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0 || !readable(fd_, static_cast<int>(left))) break;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int fd_;
};

// A TCP listener on 127.0.0.host_byte and a free port.
class Listener {
public:
    explicit Listener(int backlog = 16, uint8_t host_byte = 1) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a = loopback(0, host_byte);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd_, backlog);
        port_ = local_port_of(fd_);
    }
    ~Listener() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    uint16_t port() const { return port_; }
    // Accepts one connection, waiting at most timeout_ms.
    Sock accept(int timeout_ms = 3000) {
        if (!readable(fd_, timeout_ms)) return Sock();
        return Sock(::accept(fd_, nullptr, nullptr));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A UDP socket on 127.0.0.host_byte and a free port; or, made with
// Udp::AnyAddress, on every local address, as a program that listens for
// broadcasts binds it.
class Udp {
public:
    struct AnyAddress {};
    explicit Udp(uint8_t host_byte = 1) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0, host_byte);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        port_ = local_port_of(fd_);
    }
    explicit Udp(AnyAddress) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        port_ = local_port_of(fd_);
    }
    ~Udp() { ::close(fd_); }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    void send_to(uint16_t port, const std::string& s) {
        sockaddr_in a = loopback(port);
        ::sendto(fd_, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // One datagram into out; false when none arrives within timeout_ms.
    bool recv(std::string& out, int timeout_ms) {
        uint16_t from_port = 0;
        return recv_from(out, from_port, timeout_ms);
    }
    // The same, also giving the sender's port.
    bool recv_from(std::string& out, uint16_t& from_port, int timeout_ms) {
        if (!readable(fd_, timeout_ms)) return false;
        std::vector<char> buf(70000);
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return false;
        out.assign(buf.data(), static_cast<size_t>(n));
        from_port = ntohs(from.sin_port);
        return true;
    }
    // Drops everything already queued.
    void drain() {
        std::string s;
        while (recv(s, 0)) {
        }
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};


// Polls `cond` until it holds or timeout_ms passes.
inline bool eventually(const std::function<bool()>& cond, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace netpeer
