// A local serial device (USB CDC box, UART, pseudo-terminal): raw 8N1
// without flow control at any baud rate, the serial time-out model of
// serial_timeout_model.h, exclusive use of the device: the device is
// claimed on the whole computer (host_claims.h) before it is opened and for
// the port object's life, and opened so that the system refuses it to
// others too (a second open raises PortBusyException). One implementation
// file per platform: termios and poll (tty_port_posix.cpp), the Win32
// communications API (tty_port_win32.cpp).
//
// Reads and writes have separate locks so that one thread can read while
// another writes; open and close take both, so a port is never closed under a
// read or write in progress (and its descriptor never reused under one).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "claim_file.h"
#include "claim_holder.h"
#include "i_serial_ab.h"
#include "timeout.h"

// The box's line speed (not the common 921600).
constexpr uint32_t kBoxBaudRate = 961200;

class TtyPort final : public ISerialAb {
public:
    // Does not open the device. `me`: in whose name the device is claimed.
    TtyPort(const std::string& name, uint32_t baudrate, const Timeout& timeout, const ClaimHolder& me = ClaimHolder());
    ~TtyPort() override;
    TtyPort(const TtyPort&) = delete;
    TtyPort& operator=(const TtyPort&) = delete;

    // SerialException "Serial port already open."; IOException
    // "Specified port, <name>, does not exist." or
    // "Unknown error opening the serial port: <errno>"; PortBusyException
    // when another program holds the device.
    void open() override;
    // Closing a closed port does nothing.
    void close() override;
    bool isOpen() override { return m_fd.load() != kNoDevice; }
    void setTimeout(const Timeout& timeout) override;
    Timeout getTimeout() const;
    const std::string& name() const { return m_name; }

    // PortNotOpenedException "Serial::read" when closed; IOException on a
    // failing or hung-up device. A time-out returns what has arrived.
    size_t read(uint8_t* buf, size_t size) override;
    std::string read(size_t size) override {
        std::string out(size, '\0');
        out.resize(read(reinterpret_cast<uint8_t*>(&out[0]), size));
        return out;
    }
    // PortNotOpenedException "Serial::write" when closed. Returns the count
    // written before the write time-out ran out.
    size_t write(const uint8_t* data, size_t size);
    size_t write(const std::string& data) override {
        return write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }

private:
    // A descriptor or a handle, whichever the platform uses.
    using Device = intptr_t;
    static constexpr Device kNoDevice = -1;

    int configure(Device fd) const;  // 0 or the platform's error number
    // Claims the device on this computer at the first open; the claim stays
    // until the port object goes, across closes and reopens.
    void claim_device();

    const std::string m_name;
    const uint32_t m_baudrate;
    ClaimHolder m_me;
    std::unique_ptr<ClaimFile> m_claim;  // null: not yet, or claims are off here
    bool m_claimed = false;
    mutable std::mutex m_cfg_mtx;  // guards m_timeout
    Timeout m_timeout;
    std::mutex m_read_mtx;
    std::mutex m_write_mtx;
    std::atomic<Device> m_fd{kNoDevice};
    // POSIX: a second, blocking descriptor of the same terminal, which the
    // terminal's own read timer (VMIN 0, VTIME 1: 100 ms) times. While a box
    // streams, the next read waits on it in one system call instead of a
    // poll() and a read(); m_streaming (guarded by m_read_mtx) says that the
    // last read brought bytes. kNoDevice where the platform has no use for it.
    Device m_wait_fd = kNoDevice;
    bool m_streaming = false;
};
