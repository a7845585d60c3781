// One simulated box on a pseudo-terminal: the box behaviour of BoxLogic (all
// its configuration, inspection and fault-injection methods) reached through
// the slave path of a pty (/dev/pts/N), which is the port name the library
// opens.
//
//   kro_sim::BoxConfig cfg;            // MACs, names, head type, signal, ...
//   cfg.head_type = 101;
//   kro_sim::BoxSim box(cfg);
//   ... open box.port_name() with the library ...
//   box.wait_command("AT+start_acq\r\n", 2000);
//   box.drop_next_packets(3);
//   EXPECT_EQ(block.eeg[0], box.expected_eeg(block.pkg_id, 0, 0));
//   box.unplug();  ...  box.replug();
#pragma once
#include <mutex>
#include <string>

#include "box_logic.h"
#include "box_runner.h"

namespace kro_sim {

struct PtyOptions {
    size_t out_queue_limit = 64 * 1024;  // bytes waiting for the PC before packets drop
};

class BoxSim : public BoxLogic {
public:
    explicit BoxSim(BoxConfig cfg = {}, PtyOptions opt = {});
    ~BoxSim() override;

    // The name the library opens (the pty's slave path); empty while unplugged.
    std::string port_name() const;
    bool plugged() const;

    // Box unplugged: every open descriptor of the port hangs up, opening it
    // fails, the stream stops and queued output is lost. The port keeps its
    // name when the process may hang up terminals (CAP_SYS_ADMIN, as root);
    // otherwise the terminal is closed and its name disappears.
    void unplug();
    // Plugged in again, streaming off as after power-up: under the same name
    // when unplug() could keep it, else on a new terminal (new port_name()).
    void replug();
    // True when the last unplug() kept the port name.
    bool name_kept() const;

private:
    mutable std::mutex m_name_mu;
    std::string m_port_name;
    std::string m_last_name;
    bool m_kept = false;
    BoxRunner m_runner;  // last member: its thread starts after the rest exists
};

}  // namespace kro_sim
