/*
 * Forwards channel calls to one implementation, which the first successful open() creates and
 * later open() calls reuse. Writers share slock with the step that publishes s_impl. The owner's
 * own calls go without it, so a waiting read does not hold up a write.
 */
#include "serial_ab.h"

#include <stdexcept>

#include "net_channel.h"
#include "port_names.h"
#include "tty_port.h"

SerialAb::SerialAb() : m_timeout(Timeout::channelDefault()) {}

SerialAb::SerialAb(const std::string& port) : m_timeout(Timeout::channelDefault()), m_port(port) {
    open();
}

SerialAb::~SerialAb() = default;

void SerialAb::setPort(const std::string& port) { m_port = port; }

void SerialAb::setTimeout(const Timeout& t) {
    m_timeout = t;
    if (s_impl) {
        s_impl->setTimeout(t);
    }
}

void SerialAb::open() {
    if (s_impl) {
        s_impl->open();
        return;
    }
    std::unique_ptr<ISerialAb> created;
    if (is_local_port_name(m_port)) {
        // Kept local until it is open: if open() throws, s_impl stays null and the next call
        // chooses again from the current name.
        auto tty = std::make_unique<TtyPort>(m_port, kBoxBaudRate, m_timeout, m_me);
        tty->open();  // an open failure propagates
        tty->setTimeout(m_timeout);
        created = std::move(tty);
    } else if (is_net_port_name(m_port)) {
        created = make_net_channel(m_port, m_timeout, m_me);
    } else {
        throw std::invalid_argument("not limit porr" + m_port);
    }
    // Writers on other threads look at s_impl under the write lock.
    std::lock_guard<std::mutex> lk(slock);
    s_impl = std::move(created);
}

bool SerialAb::isOpen() { return s_impl ? s_impl->isOpen() : false; }

// Checks only that an implementation exists; one that was closed still gets the call and answers
// for itself.
ISerialAb& SerialAb::impl(const char* what) {
    if (!s_impl) {
        throw PortNotOpenedException(what);
    }
    return *s_impl;
}

size_t SerialAb::write(const std::string& data) {
    std::lock_guard<std::mutex> lk(slock);
    return impl("Serial::write").write(data);
}

std::string SerialAb::read(size_t size) { return impl("Serial::read").read(size); }

size_t SerialAb::read(uint8_t* buf, size_t size) { return impl("Serial::read").read(buf, size); }

// The implementation is kept, so a later open() reopens the same port even after setPort().
void SerialAb::close() {
    if (s_impl) {
        s_impl->close();
    }
}
