// The byte channel over a local serial port.
#pragma once
#include <memory>
#include <string>

#include "i_serial_ab.h"
#include "tty_port.h"

// The box's line speed (not the common 921600).
constexpr uint32_t kBoxBaudRate = 961200;

class SerialUsb : public ISerialAb {
public:
    // Opens the port at once (8N1, no flow control) and applies `timeout`;
    // an open failure propagates.
    SerialUsb(const std::string& port, uint32_t baudrate, const Timeout& timeout);
    ~SerialUsb() override;

    void setTimeout(const Timeout& timeout) override;
    size_t write(const std::string& data) override;
    std::string read(size_t size) override;
    bool isOpen() override;
    size_t read(uint8_t* buf, size_t size) override;
    void close() override;
    void open() override;

private:
    std::unique_ptr<TtyPort> s_impl;
};
