/*
 * Adapts a TtyPort to the ISerialAb interface by plain forwarding. The constructor creates the
 * port and nothing resets it, so s_impl is used unchecked, and open() after close() reopens the
 * same device.
 */
#include "serial_usb.h"

SerialUsb::SerialUsb(const std::string& port, uint32_t baudrate, const Timeout& timeout)
    : s_impl(std::make_unique<TtyPort>(port, baudrate, timeout)) {
    s_impl->open();
    s_impl->setTimeout(timeout);
}

SerialUsb::~SerialUsb() = default;  // the port closes with its object

void SerialUsb::setTimeout(const Timeout& timeout) { s_impl->setTimeout(timeout); }

size_t SerialUsb::write(const std::string& data) {
    return s_impl->write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

std::string SerialUsb::read(size_t size) {
    // Sized first so the port can fill it directly, then cut to what arrived: 5 bytes received for
    // a size of 64 leave 5 characters.
    std::string out(size, '\0');
    out.resize(s_impl->read(reinterpret_cast<uint8_t*>(&out[0]), size));
    return out;
}

bool SerialUsb::isOpen() { return s_impl->isOpen(); }

size_t SerialUsb::read(uint8_t* buf, size_t size) { return s_impl->read(buf, size); }

void SerialUsb::close() { s_impl->close(); }

void SerialUsb::open() { s_impl->open(); }
