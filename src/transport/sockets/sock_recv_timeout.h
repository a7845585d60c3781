// A receive time-out kept by the socket itself, where the platform has one
// that can be trusted: a blocking receive then waits for data and takes it in
// one call, instead of a readiness wait followed by a receive. The socket
// wrappers use it for a connection's read time-out and fall back to the wait
// where it is missing.
#pragma once
#include <cstdint>

#include "sock_platform.h"

namespace sock_platform {

// Makes fd blocking with receives that give up after ms (1 .. 2^31-1)
// milliseconds, reporting "would block" then. 0 on success; -1 when the
// platform has no such time-out (the socket is then left as it was).
int set_blocking_recv_timeout(SockFd fd, uint32_t ms);

// Takes a time-out set above away again (receives without time-out). 0 or -1.
int clear_recv_timeout(SockFd fd);

}  // namespace sock_platform
