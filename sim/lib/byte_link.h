// The PC-facing byte pipe of a simulated box: a pseudo-terminal for a box on
// a local port, a TCP connection for a box behind a simulated hub. Only the
// runner's thread uses a link once it is attached.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace kro_sim {

class ByteLink {
public:
    virtual ~ByteLink() = default;
    // Descriptor to poll for readability and writability; -1 once closed.
    virtual int fd() const = 0;
    // > 0: bytes read; 0: nothing available now; -1: the link is gone.
    virtual ssize_t read_some(uint8_t* buf, size_t size) = 0;
    // >= 0: bytes written (0 when the pipe is full); -1: the link is gone.
    virtual ssize_t write_some(const uint8_t* data, size_t size) = 0;
    virtual void close() = 0;
    // Takes the link down for the far side while keeping its identity (the
    // same port name afterwards). False when the link cannot do that; the
    // caller then closes it.
    virtual bool suspend() { return false; }
    // Brings a suspended link back; false when it cannot.
    virtual bool resume() { return false; }
};

}  // namespace kro_sim
