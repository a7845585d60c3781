// Helpers for the end-to-end tests on Linux: the shared callback recorder,
// the portable helpers and a notification-pipe consumer on loopback.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "KroSDK.h"
#include "callback_recorder.h"
#include "e2e_common.h"

namespace e2e {

// The shared recorder of the callbacks.
using Sink = kro_test::CallbackRecorder;
using kro_test::Block;
using kro_test::Event;

// A notification-pipe consumer: a UDP socket on 127.0.0.1 that announces
// itself to the library's port 54366 on 127.0.0.1 and reads what comes back.
class PipeConsumer {
public:
    static constexpr uint16_t kLibraryPort = 54366;

    PipeConsumer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
    }
    ~PipeConsumer() {
        if (fd_ >= 0) ::close(fd_);
    }
    PipeConsumer(const PipeConsumer&) = delete;
    PipeConsumer& operator=(const PipeConsumer&) = delete;

    bool ok() const { return fd_ >= 0 && port_ != 0; }
    uint16_t port() const { return port_; }

    // "MRWQKROSDKSOCK" {"ip":"127.0.0.1","port":<ours>} CR LF NUL.
    std::string announcement() const {
        std::string s = "MRWQKROSDKSOCK{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(port_) + "}";
        s.append("\r\n", 2);
        s.push_back('\0');
        return s;
    }
    bool announce() const {
        const std::string msg = announcement();
        sockaddr_in to = loopback(kLibraryPort);
        return ::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(msg.size());
    }
    // One datagram, or nothing within timeout_ms.
    std::optional<std::string> receive(int timeout_ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
        std::string buf(70000, '\0');
        const ssize_t n = ::recv(fd_, &buf[0], buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace e2e
