// A box's byte stream carried by one TCP connection, as a hub serves it: the
// PC's bytes in, the box's bytes out, nothing added. The link is gone when
// the PC closes or resets the connection; it cannot be suspended (a dropped
// TCP connection does not come back, the PC connects again).
#pragma once
#include "byte_link.h"
#include "sim_socket.h"

namespace kro_sim {

class TcpLink : public ByteLink {
public:
    // Takes a connected, non-blocking socket.
    explicit TcpLink(UniqueFd fd) : m_fd(std::move(fd)) {}

    int fd() const override { return m_fd.get(); }
    ssize_t read_some(uint8_t* buf, size_t size) override;
    ssize_t write_some(const uint8_t* data, size_t size) override;
    void close() override { m_fd.reset(); }

private:
    UniqueFd m_fd;
};

}  // namespace kro_sim
