// A pseudo-terminal pair for channel tests: the test plays the device on the
// master side, the code under test opens the slave by name.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

class PtyPair {
public:
    PtyPair() {
        char name[128] = {};
        if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        m_name = name;
        // Raw from the start, so that nothing the device side writes before
        // the channel opens is echoed back or translated.
        struct termios tio {};
        tcgetattr(m_slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_slave, TCSANOW, &tio);
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair() {
        close_master();
        if (m_slave >= 0) {
            ::close(m_slave);
        }
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& name() const { return m_name; }
    int master() const { return m_master; }

    void send(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t r = ::write(m_master, data.data() + done, data.size() - done);
            if (r > 0) {
                done += static_cast<size_t>(r);
            } else {
                struct pollfd p {m_master, POLLOUT, 0};
                if (::poll(&p, 1, 2000) <= 0) {
                    throw std::runtime_error("pty master write stalled");
                }
            }
        }
    }

    // Everything the channel has written, collected until `quiet_ms` pass
    // without a byte or `limit_ms` have passed.
    std::string receive(int quiet_ms = 100, int limit_ms = 3000) {
        std::string out;
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
            if (spent >= limit_ms) {
                return out;
            }
            struct pollfd p {m_master, POLLIN, 0};
            if (::poll(&p, 1, quiet_ms) <= 0 || !(p.revents & POLLIN)) {
                return out;
            }
            char buf[4096];
            ssize_t r = ::read(m_master, buf, sizeof buf);
            if (r <= 0) {
                return out;
            }
            out.append(buf, static_cast<size_t>(r));
        }
    }

    // The device goes away: the slave side sees a hang-up once the test's
    // own slave descriptor is closed as well.
    void close_master() {
        if (m_master >= 0) {
            ::close(m_master);
            m_master = -1;
        }
    }

private:
    int m_master = -1;
    int m_slave = -1;  // kept open so the master never sees a hang-up between opens
    std::string m_name;
};

inline long long elapsed_ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}
