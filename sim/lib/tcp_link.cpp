/*
 * Reads and writes the held TCP socket without blocking, with 0 meaning nothing possible now and
 * -1 meaning the link is gone.
 */
#include "tcp_link.h"

#include <cerrno>
#include <sys/socket.h>

namespace kro_sim {

ssize_t TcpLink::read_some(uint8_t* buf, size_t size) {
    // After close the descriptor is invalid, so reads keep returning -1.
    if (!m_fd.valid()) return -1;
    for (;;) {
        const ssize_t r = ::recv(m_fd.get(), buf, size, MSG_DONTWAIT);
        if (r > 0) return r;
        if (r == 0) return -1;  // the PC closed the connection
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

ssize_t TcpLink::write_some(const uint8_t* data, size_t size) {
    if (!m_fd.valid()) return -1;
    return send_some(m_fd.get(), reinterpret_cast<const char*>(data), size);
}

}  // namespace kro_sim
