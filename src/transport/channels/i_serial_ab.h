// The byte channel every box conversation goes through: a local serial port
// or a port tunnelled by a network hub. Implementations raise the error kinds
// of serial_errors.h; a read that times out is not an error (it returns 0).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "timeout.h"

class ISerialAb {
public:
    virtual ~ISerialAb() = default;
    virtual void setTimeout(const Timeout& timeout) = 0;
    // Returns the number of bytes written (fewer than asked when the write
    // time-out ran out).
    virtual size_t write(const std::string& data) = 0;
    // At most `size` bytes.
    virtual std::string read(size_t size) = 0;
    virtual bool isOpen() = 0;
    // Bytes stored in buf, at most `size`.
    virtual size_t read(uint8_t* buf, size_t size) = 0;
    virtual void close() = 0;
    // Reopens after close().
    virtual void open() = 0;
};
