// The parts of a serial port that are the same on every platform.
#include "tty_port.h"

TtyPort::TtyPort(const std::string& name, uint32_t baudrate, const Timeout& timeout, const ClaimHolder& me)
    : m_name(name), m_baudrate(baudrate), m_me(me), m_timeout(timeout) {
    m_me.port = name;
}

TtyPort::~TtyPort() {
    try {
        close();
    } catch (...) {
        // The device is released by close() in every case.
    }
}

Timeout TtyPort::getTimeout() const {
    std::lock_guard<std::mutex> lk(m_cfg_mtx);
    return m_timeout;
}
