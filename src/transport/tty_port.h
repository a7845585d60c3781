// A local serial device (USB CDC box, UART, pseudo-terminal) driven through
// termios and poll: raw 8N1 without flow control at any baud rate, the serial
// time-out model of serial_timeout_model.h, exclusive use of the device.
//
// Reads and writes have separate locks so that one thread can read while
// another writes; open and close take both, so a port is never closed under a
// read or write in progress (and its descriptor never reused under one).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "timeout.h"

class TtyPort {
public:
    // Does not open the device.
    TtyPort(const std::string& name, uint32_t baudrate, const Timeout& timeout);
    ~TtyPort();
    TtyPort(const TtyPort&) = delete;
    TtyPort& operator=(const TtyPort&) = delete;

    // SerialException "Serial port already open."; IOException
    // "Specified port, <name>, does not exist." or
    // "Unknown error opening the serial port: <errno>".
    void open();
    // Closing a closed port does nothing.
    void close();
    bool isOpen() const { return m_fd.load() >= 0; }
    void setTimeout(const Timeout& timeout);
    Timeout getTimeout() const;
    const std::string& name() const { return m_name; }

    // PortNotOpenedException "Serial::read" when closed; IOException on a
    // failing or hung-up device. A time-out returns what has arrived.
    size_t read(uint8_t* buf, size_t size);
    // PortNotOpenedException "Serial::write" when closed. Returns the count
    // written before the write time-out ran out.
    size_t write(const uint8_t* data, size_t size);

private:
    int configure(int fd) const;  // 0 or an errno value

    const std::string m_name;
    const uint32_t m_baudrate;
    mutable std::mutex m_cfg_mtx;  // guards m_timeout
    Timeout m_timeout;
    std::mutex m_read_mtx;
    std::mutex m_write_mtx;
    std::atomic<int> m_fd{-1};
};
