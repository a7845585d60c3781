// One simulated box on a pseudo-terminal: the box behaviour of BoxLogic (all
// its configuration, inspection and fault-injection methods) reached through
// the slave path of a pty, which is the port name the library opens.
//
//   kro_sim::BoxConfig cfg;            // MACs, names, head type, signal, ...
//   cfg.head_type = 101;
//   kro_sim::BoxSim box(cfg);
//   open box.port_name() with the library ...
//   box.wait_command("AT+start_acq\r\n", 2000);
//   box.drop_next_packets(3);
//   EXPECT_EQ(block.eeg[0], box.expected_eeg(block.pkg_id, 0, 0));
//   box.unplug();  ... box.replug();
#pragma once
#include <mutex>
#include <string>

#include "box_logic.h"
#include "box_runner.h"

namespace kro_sim {

struct PtyOptions {
    // Give the port a stable name (a symbolic link in a private directory)
    // that survives unplug()/replug(), as a box keeps its COM name.
    bool stable_name = false;
    size_t out_queue_limit = 64 * 1024;  // bytes waiting for the PC before packets drop
};

class BoxSim : public BoxLogic {
public:
    explicit BoxSim(BoxConfig cfg = {}, PtyOptions opt = {});
    ~BoxSim() override;

    // The name the library opens; empty while unplugged.
    std::string port_name() const;
    // The /dev/pts/N path behind it; empty while unplugged.
    std::string pty_path() const;
    bool plugged() const;

    // Box unplugged: the terminal disappears, the library's open descriptor
    // hangs up, the stream stops, queued output is lost.
    void unplug();
    // Plugged in again: a fresh terminal (a new pty path; the same port name
    // with stable_name), streaming off as after power-up.
    void replug();

private:
    const PtyOptions m_opt;
    std::string m_dir;    // private directory of the stable name
    std::string m_alias;  // stable name, or empty
    mutable std::mutex m_name_mu;
    std::string m_port_name;
    std::string m_pty_path;
    BoxRunner m_runner;  // last member: its thread starts after the rest exists
};

}  // namespace kro_sim
