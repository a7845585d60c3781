// A pseudo-terminal standing in for a box's USB serial port. The library
// opens the slave side by its path (/dev/pts/N); the simulator holds the
// master side.
//
// The simulator keeps a slave descriptor of its own open, so the terminal
// lives (and keeps its settings) while the library closes and reopens the
// port, as a plugged-in USB port would.
//
// Unplugging: close() removes the terminal for good (its path disappears).
// suspend() keeps the path but hangs up every open descriptor of the slave
// and refuses new opens (EIO) until resume(), so the library can find the
// box again under the same name. Hanging up other processes' descriptors
// needs CAP_SYS_ADMIN; without it suspend() fails and the caller closes.
#pragma once
#include <string>

#include "byte_link.h"

namespace kro_sim {

class PtyLink : public ByteLink {
public:
    // Opens a new terminal in raw mode. Throws std::runtime_error on failure.
    PtyLink();
    ~PtyLink() override;
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    const std::string& slave_path() const { return m_slave_path; }

    int fd() const override { return m_master; }
    ssize_t read_some(uint8_t* buf, size_t size) override;
    ssize_t write_some(const uint8_t* data, size_t size) override;
    void close() override;
    bool suspend() override;
    bool resume() override;

private:
    bool open_slave();  // our own slave descriptor, raw mode

    int m_master = -1;
    int m_slave = -1;
    std::string m_slave_path;
};

}  // namespace kro_sim
