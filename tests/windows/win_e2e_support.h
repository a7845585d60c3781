// Helpers for the Windows end-to-end tests that drive the DLL only through
// KroSDK.h: the shared callback recorder and portable helpers, and a
// notification-pipe consumer on 127.0.0.1 written directly on WinSock.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <string>

#include "KroSDK.h"
#include "callback_recorder.h"
#include "e2e_common.h"

namespace win_e2e {

using namespace e2e;
using kro_test::Block;
using Recorder = kro_test::CallbackRecorder;

// A notification-pipe consumer: a UDP socket on 127.0.0.1 that announces
// itself to the library's port 54366 and reads what comes back.
class PipeConsumer {
public:
    PipeConsumer() {
        WSADATA data{};
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        fd_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a = loopback(0);
        if (fd_ != INVALID_SOCKET && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
    }
    ~PipeConsumer() {
        if (fd_ != INVALID_SOCKET) ::closesocket(fd_);
        if (started_) ::WSACleanup();
    }
    PipeConsumer(const PipeConsumer&) = delete;
    PipeConsumer& operator=(const PipeConsumer&) = delete;

    bool ok() const { return fd_ != INVALID_SOCKET && port_ != 0; }

    bool announce() const {
        std::string msg = "MRWQKROSDKSOCK{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(port_) + "}";
        msg.append("\r\n", 2);
        msg.push_back('\0');
        sockaddr_in to = loopback(54366);
        return ::sendto(fd_, msg.data(), static_cast<int>(msg.size()), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to) == static_cast<int>(msg.size());
    }
    // One datagram, or an empty text when nothing came within timeout_ms.
    std::string receive(int timeout_ms) const {
        WSAPOLLFD p{};
        p.fd = fd_;
        p.events = POLLRDNORM;
        if (::WSAPoll(&p, 1, timeout_ms) != 1) return std::string();
        std::string buf(70000, '\0');
        const int n = ::recv(fd_, &buf[0], static_cast<int>(buf.size()), 0);
        if (n <= 0) return std::string();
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

    bool started_ = false;
    SOCKET fd_ = INVALID_SOCKET;
    uint16_t port_ = 0;
};

// The block's notify id from the description's "pkg_id"; -1 when absent.
inline int64_t pipe_notify_id(const std::string& description) {
    const double id = num(parse_json(description).get(), "pkg_id");
    return std::isnan(id) ? -1 : static_cast<int64_t>(id);
}

}  // namespace win_e2e
