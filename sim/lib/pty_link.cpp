#include "pty_link.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace kro_sim {

namespace {
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("pty: ") + what + ": " + std::strerror(errno));
}
}  // namespace

PtyLink::PtyLink(const std::string& alias) {
    char name[256] = {};
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) fail("openpty");
    m_slave_path = name;
    struct termios tio {};
    if (tcgetattr(m_slave, &tio) == 0) {
        cfmakeraw(&tio);
        (void)tcsetattr(m_slave, TCSANOW, &tio);
    }
    (void)fcntl(m_master, F_SETFD, FD_CLOEXEC);
    (void)fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    const int fl = fcntl(m_master, F_GETFL);
    if (fl < 0 || fcntl(m_master, F_SETFL, fl | O_NONBLOCK) != 0) {
        const int err = errno;
        close();
        errno = err;
        fail("fcntl");
    }
    if (!alias.empty()) {
        (void)::unlink(alias.c_str());
        if (::symlink(m_slave_path.c_str(), alias.c_str()) != 0) {
            const int err = errno;
            close();
            errno = err;
            fail("symlink");
        }
        m_alias = alias;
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
    if (!m_alias.empty()) {
        (void)::unlink(m_alias.c_str());
        m_alias.clear();
    }
    if (m_slave >= 0) ::close(m_slave);
    if (m_master >= 0) ::close(m_master);
    m_slave = m_master = -1;
}

}  // namespace kro_sim
