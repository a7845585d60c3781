#include "sock_recv_timeout.h"

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/time.h>
#endif

namespace sock_platform {

#if defined(_WIN32)
// A receive that times out leaves a WinSock socket in an undefined state:
// there the wrappers keep waiting for readiness before each receive.
int set_blocking_recv_timeout(SockFd, uint32_t) { return -1; }
int clear_recv_timeout(SockFd) { return -1; }
#else
namespace {
int set_timeout(SockFd fd, uint32_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}
}  // namespace

int set_blocking_recv_timeout(SockFd fd, uint32_t ms) {
    if (ms == 0 || ms > 0x7fffffffu) return -1;
    if (set_timeout(fd, ms) != 0) return -1;
    if (set_block(fd, true) != 0) {
        set_timeout(fd, 0);
        return -1;
    }
    return 0;
}

int clear_recv_timeout(SockFd fd) { return set_timeout(fd, 0); }
#endif

}  // namespace sock_platform
