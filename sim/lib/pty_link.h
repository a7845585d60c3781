// A pseudo-terminal standing in for a box's USB serial port. The library
// opens the slave side by its path; the simulator holds the master side.
//
// The simulator keeps a slave descriptor of its own open, so the terminal
// lives (and keeps its settings) while the library closes and reopens the
// port, as a plugged-in USB port would. close() removes the terminal: the
// library's descriptor then reports a hang-up, like an unplugged box.
#pragma once
#include <memory>
#include <string>

#include "byte_link.h"

namespace kro_sim {

class PtyLink : public ByteLink {
public:
    // Opens a new terminal in raw mode. With a non-empty `alias`, a symbolic
    // link of that path points at the slave (replaced if present) and is
    // removed again by close(). Throws std::runtime_error on failure.
    explicit PtyLink(const std::string& alias = "");
    ~PtyLink() override;
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    const std::string& slave_path() const { return m_slave_path; }
    // The name the library should open: the alias if any, else the slave path.
    const std::string& name() const { return m_alias.empty() ? m_slave_path : m_alias; }

    int fd() const override { return m_master; }
    ssize_t read_some(uint8_t* buf, size_t size) override;
    ssize_t write_some(const uint8_t* data, size_t size) override;
    void close() override;

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slave_path;
    std::string m_alias;
};

}  // namespace kro_sim
