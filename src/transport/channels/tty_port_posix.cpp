#include "tty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "endpoint_claim.h"
#include "host_claims.h"
#include "serial_errors.h"
#include "serial_timeout_model.h"
#include "tty_baud.h"

namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Milliseconds left until `deadline`, as a poll() argument; -1 waits for ever.
int poll_wait(int64_t deadline) {
    if (deadline == kSerialNoLimit) {
        return -1;
    }
    int64_t left = deadline - now_ms();
    if (left < 0) {
        left = 0;
    }
    return static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

[[noreturn]] void throw_read_error(int err) {
    THROW_IO_EXCEPTION("Error while reading from the serial port: " + std::to_string(err));
}

// Bytes already received are handed out first; the failure shows again on
// the next read.
size_t got_or_throw(size_t got, int err) {
    if (got == 0) {
        throw_read_error(err);
    }
    return got;
}

[[noreturn]] void throw_write_error(int err) {
    THROW_IO_EXCEPTION("Error while writing to the serial port: " + std::to_string(err));
}

const short kHangup = POLLERR | POLLHUP | POLLNVAL;

// The system's refusal of a device another program holds (its exclusive
// mode, or its lock): busy, not broken.
[[noreturn]] void throw_held_by_system() {
    PortBusyException::Holder h;
    throw PortBusyException(std::move(h));
}

// One name for one device, whichever link to it the caller used.
std::string device_key(const std::string& name) {
    char* real = ::realpath(name.c_str(), nullptr);
    if (real == nullptr) return name;
    std::string key(real);
    std::free(real);
    return key;
}

// The terminal's read timer, in tenths of a second (VTIME). Only reads
// that may wait at least this long use it; the others keep poll()'s
// millisecond deadlines.
constexpr cc_t kTermiosReadTenths = 1;
constexpr int64_t kTermiosReadMs = 100 * kTermiosReadTenths;

// A blocking descriptor of the same device, opened before the device is
// made exclusive; kNoDevice when it cannot be had (reads then all poll).
int open_wait_fd(const std::string& name) {
    // Opened non-blocking, so that the open never waits for a carrier.
    int fd = ::open(name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void TtyPort::setTimeout(const Timeout& timeout) {
    std::lock_guard<std::mutex> lk(m_cfg_mtx);
    m_timeout = timeout;
}

int TtyPort::configure(Device dev) const {
    const int fd = static_cast<int>(dev);
    // One user at a time: a second open of the same device, from this
    // process or another that also locks, fails instead of sharing bytes.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? EBUSY : errno;
    }
    struct termios tio {};
    if (tcgetattr(fd, &tio) != 0) {
        return errno;
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Reads on the non-blocking descriptor return at once whatever VTIME
    // says; the blocking one waits at most VTIME for the first byte.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = kTermiosReadTenths;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        return errno;
    }
    if (int err = tty_set_baudrate(fd, m_baudrate)) {
        return err;
    }
    return 0;
}

void TtyPort::claim_device() {
    if (m_claimed) return;
    m_claim = claim_endpoint(HostClaims::device_endpoint(device_key(m_name)), m_me);  // raises when busy
    m_claimed = true;
}

void TtyPort::open() {
    std::lock_guard<std::mutex> rl(m_read_mtx);
    std::lock_guard<std::mutex> wl(m_write_mtx);
    if (m_fd.load() != kNoDevice) {
        throw SerialException("Serial port already open.");
    }
    if (::access(m_name.c_str(), F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        THROW_IO_EXCEPTION("Specified port, " + m_name + ", does not exist.");
    }
    claim_device();
    int fd = ::open(m_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            THROW_IO_EXCEPTION("Specified port, " + m_name + ", does not exist.");
        }
        if (err == EBUSY) throw_held_by_system();  // another program's exclusive mode
        THROW_IO_EXCEPTION("Unknown error opening the serial port: " + std::to_string(err));
    }
    if (int err = configure(fd)) {
        ::close(fd);
        if (err == EBUSY) throw_held_by_system();  // another program's lock
        THROW_IO_EXCEPTION("Unknown error opening the serial port: " + std::to_string(err));
    }
    m_wait_fd = open_wait_fd(m_name);
    (void)ioctl(fd, TIOCEXCL);  // after the second open, which it would refuse
    m_streaming = false;
    m_fd.store(fd);
}

void TtyPort::close() {
    std::lock_guard<std::mutex> rl(m_read_mtx);
    std::lock_guard<std::mutex> wl(m_write_mtx);
    const int fd = static_cast<int>(m_fd.exchange(kNoDevice));
    if (fd < 0) {
        return;
    }
    if (m_wait_fd >= 0) {
        (void)::close(static_cast<int>(m_wait_fd));
        m_wait_fd = kNoDevice;
    }
    m_streaming = false;
    (void)ioctl(fd, TIOCNXCL);
    // Linux releases the descriptor even when close() reports an error.
    if (::close(fd) != 0 && errno != EINTR) {
        THROW_IO_EXCEPTION("Error while closing serial port: " + std::to_string(errno));
    }
}

size_t TtyPort::read(uint8_t* buf, size_t size) {
    std::lock_guard<std::mutex> lk(m_read_mtx);
    const int fd = static_cast<int>(m_fd.load());
    if (fd < 0) {
        throw PortNotOpenedException("Serial::read");
    }
    if (size == 0) {
        return 0;
    }
    const SerialReadPlan plan = serial_read_plan(getTimeout(), size);
    // A box that streams sends again well within the read time-out, so the
    // wait for its next bytes almost never runs out: one blocking read on
    // the terminal's timer replaces a poll() and a read() per packet. Only
    // the read that finds the stream stopped waits longer (100 ms, not the
    // time-out); every later one polls again until bytes come.
    const int64_t start = now_ms();
    if (plan.return_on_first_bytes && m_streaming && m_wait_fd >= 0 && plan.total_ms > 0 &&
        plan.total_ms <= kTermiosReadMs) {
        const ssize_t r = ::read(static_cast<int>(m_wait_fd), buf, size);
        if (r > 0) {
            return static_cast<size_t>(r);
        }
        m_streaming = false;
        if (r == 0 && now_ms() - start >= plan.total_ms) {
            return 0;  // timed out
        }
        if (r < 0 && errno != EINTR && errno != EAGAIN) {
            return got_or_throw(0, errno);
        }
        // Back early with nothing (a hang-up, a signal): the timed path
        // below tells which, within what is left of the time-out.
    }
    const int64_t total_deadline =
        plan.total_ms == kSerialNoLimit ? kSerialNoLimit : start + plan.total_ms;
    size_t got = 0;
    int64_t last_byte_at = start;
    bool signalled = false;  // poll() reported the device readable
    // A read that may wait starts by waiting: the worker reads again right
    // after handling a chunk and then nearly always finds nothing yet, and
    // poll() returns at once when bytes are there.
    bool poll_first = !plan.immediate;
    for (;;) {
        if (poll_first) {
            poll_first = false;
            struct pollfd pfd {fd, POLLIN, 0};
            const int pr = ::poll(&pfd, 1, poll_wait(total_deadline));
            if (pr < 0 && errno != EINTR) {
                return got_or_throw(got, errno);
            }
            if (pr > 0) {
                if (!(pfd.revents & POLLIN) && (pfd.revents & kHangup)) {
                    return got_or_throw(got, EIO);
                }
                signalled = (pfd.revents & POLLIN) != 0;
            } else if (pr == 0 && total_deadline != kSerialNoLimit && now_ms() >= total_deadline) {
                // Timed out with nothing there: a read now could only find
                // nothing, so an idle port costs one call per time-out.
                return got;
            }
        }
        ssize_t r = ::read(fd, buf + got, size - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
            last_byte_at = now_ms();
            signalled = false;
            // One read takes everything the terminal holds; a read that
            // returns on the first bytes need not ask again.
            if (plan.return_on_first_bytes) {
                m_streaming = true;
                return got;
            }
            if (got == size) {
                return got;
            }
            continue;
        }
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return got_or_throw(got, errno);
            }
        } else if (signalled) {
            // Readable yet nothing to read: the device has gone away.
            return got_or_throw(got, EIO);
        }
        if (plan.immediate || (plan.return_on_first_bytes && got > 0)) {
            return got;
        }
        int64_t deadline = total_deadline;
        if (got > 0 && plan.inter_byte_ms != kSerialNoLimit) {
            int64_t gap_deadline = last_byte_at + plan.inter_byte_ms;
            deadline = deadline == kSerialNoLimit ? gap_deadline : std::min(deadline, gap_deadline);
        }
        if (deadline != kSerialNoLimit && now_ms() >= deadline) {
            return got;
        }
        struct pollfd pfd {fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, poll_wait(deadline));
        if (pr < 0) {
            if (errno == EINTR) {
                continue;
            }
            return got_or_throw(got, errno);
        }
        if (pr == 0) {
            continue;  // the deadline check above ends the read
        }
        if (!(pfd.revents & POLLIN) && (pfd.revents & kHangup)) {
            return got_or_throw(got, EIO);
        }
        signalled = (pfd.revents & POLLIN) != 0;
    }
}

size_t TtyPort::write(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lk(m_write_mtx);
    const int fd = static_cast<int>(m_fd.load());
    if (fd < 0) {
        throw PortNotOpenedException("Serial::write");
    }
    const int64_t limit = serial_write_limit_ms(getTimeout(), size);
    const int64_t deadline = limit == kSerialNoLimit ? kSerialNoLimit : now_ms() + limit;
    size_t done = 0;
    while (done < size) {
        ssize_t r = ::write(fd, data + done, size - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            throw_write_error(errno);
        }
        if (deadline != kSerialNoLimit && now_ms() >= deadline) {
            break;
        }
        struct pollfd pfd {fd, POLLOUT, 0};
        int pr = ::poll(&pfd, 1, poll_wait(deadline));
        if (pr < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_write_error(errno);
        }
        if (pr > 0 && !(pfd.revents & POLLOUT) && (pfd.revents & kHangup)) {
            throw_write_error(EIO);
        }
    }
    return done;
}
