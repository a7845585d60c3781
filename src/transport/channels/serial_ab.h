// The byte channel a handle or a discovery probe holds. The first open()
// chooses the implementation from the port name (local serial port or hub
// network port); every later call is forwarded to it.
//
// Threads: one thread (the owner) opens, closes, sets time-outs and reads;
// any thread may write, writes are serialised.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "claim_holder.h"
#include "i_serial_ab.h"
#include "serial_errors.h"
#include "timeout.h"

class SerialAb {
public:
    // No implementation yet, default time-outs, empty port name.
    SerialAb();
    // Stores the name and opens at once; an open failure propagates.
    explicit SerialAb(const std::string& port);
    ~SerialAb();
    SerialAb(const SerialAb&) = delete;
    SerialAb& operator=(const SerialAb&) = delete;

    // Only the open() that creates the implementation uses the name; once it
    // exists the channel keeps talking to the port it was created with.
    void setPort(const std::string& port);
    const std::string& getPort() const { return m_port; }
    // Who this channel claims its box for on this computer (a probe unless
    // told otherwise); read by the open() that creates the implementation.
    void setClaimHolder(const ClaimHolder& me) { m_me = me; }
    // Stored, and passed on to the implementation when there is one.
    void setTimeout(const Timeout& t);
    const Timeout& getTimeout() const { return m_timeout; }

    // Without an implementation: creates the one the name selects, which
    // opens it; std::invalid_argument "not limit porr<name>" for a name that
    // selects none; PortBusyException when another program holds the port.
    // With one: reopens it (SerialException "Serial port already open."
    // while open).
    void open();
    bool isOpen();
    // Serialised across threads. The calls below raise
    // PortNotOpenedException when the channel was never opened.
    size_t write(const std::string& data);
    std::string read(size_t size);
    size_t read(uint8_t* buf, size_t size);
    void close();

private:
    ISerialAb& impl(const char* what);

    std::unique_ptr<ISerialAb> s_impl;
    Timeout m_timeout;
    std::string m_port;
    ClaimHolder m_me;
    std::mutex slock;
};
