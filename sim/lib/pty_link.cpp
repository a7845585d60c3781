/*
 * Implements a byte link over a pseudo-terminal pair whose master is read and written without
 * blocking. Both transfer methods return the byte count, 0 when nothing can move now and -1 when
 * the link is unusable. suspend() gives up the own slave descriptor and resume() reopens it by
 * path, while close() ends both for good.
 */
#include "pty_link.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace kro_sim {

namespace {
// Raw mode stops the terminal from echoing input and translating CR and LF, which would alter the
// box's bytes.
void make_raw(int fd) {
    struct termios tio {};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        (void)tcsetattr(fd, TCSANOW, &tio);
    }
}
}  // namespace

PtyLink::PtyLink() {
    char name[256] = {};
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("pty: openpty: ") + std::strerror(errno));
    m_slave_path = name;
    make_raw(m_slave);
    (void)fcntl(m_master, F_SETFD, FD_CLOEXEC);
    (void)fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    const int fl = fcntl(m_master, F_GETFL);
    if (fl < 0 || fcntl(m_master, F_SETFL, fl | O_NONBLOCK) != 0) {
        // Saved first, because close() may overwrite errno.
        const int err = errno;
        close();
        throw std::runtime_error(std::string("pty: fcntl: ") + std::strerror(err));
    }
}

PtyLink::~PtyLink() { close(); }

ssize_t PtyLink::read_some(uint8_t* buf, size_t size) {
    if (m_master < 0) return -1;
    for (;;) {
        const ssize_t r = ::read(m_master, buf, size);
        if (r > 0) return r;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;
    }
}

ssize_t PtyLink::write_some(const uint8_t* data, size_t size) {
    if (m_master < 0) return -1;
    for (;;) {
        const ssize_t r = ::write(m_master, data, size);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

void PtyLink::close() {
    if (m_slave >= 0) ::close(m_slave);
    if (m_master >= 0) ::close(m_master);
    m_slave = m_master = -1;
}

bool PtyLink::suspend() {
    if (m_master < 0 || m_slave < 0) return false;
    int lock = 1;
    // Locking comes before the hangup, so no process can reopen the slave in between.
    if (ioctl(m_master, TIOCSPTLCK, &lock) != 0) return false;
    if (ioctl(m_slave, TIOCVHANGUP) != 0) {
        lock = 0;
        (void)ioctl(m_master, TIOCSPTLCK, &lock);
        return false;
    }
    ::close(m_slave);
    m_slave = -1;
    // Whatever the box had queued for the PC is lost with the connection.
    uint8_t buf[4096];
    // Ends because the master is non-blocking: an empty queue gives an error instead of a wait.
    while (::read(m_master, buf, sizeof buf) > 0) {
    }
    return true;
}

bool PtyLink::resume() {
    if (m_master < 0) return false;
    if (m_slave >= 0) return true;
    int lock = 0;
    // The lock must go first, or our own open would be refused as well.
    if (ioctl(m_master, TIOCSPTLCK, &lock) != 0) return false;
    return open_slave();
}

bool PtyLink::open_slave() {
    m_slave = ::open(m_slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0) return false;
    // Set again because the terminal's settings may not have survived while no slave was open.
    make_raw(m_slave);
    (void)tcflush(m_slave, TCIOFLUSH);
    return true;
}

}  // namespace kro_sim
