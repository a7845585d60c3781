// A box with broken or hostile firmware on a pseudo-terminal, for tests and
// benchmarks of what such a peer can cost the library. It answers the text
// commands like any simulated box (BoxLogic: box_info, start and stop, ...),
// and while an acquisition is on it sends one attack, as fast as the PC
// reads:
//   id_jump    capture packets of the head's shape whose packet numbers
//              step by id_step (99: every packet claims 98 lost);
//              with packets_per_s above 0 at that rate instead;
//   bad_shape  capture packets that claim claimed_rate Hz and
//              claimed_samples samples per packet, numbers stepping by id_step;
//   junk       the text `junk` over and over ("+x": a broken frame marker
//              every two bytes).
// Text answers go out between attack chunks, never inside a frame.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "box_logic.h"
#include "port_info.h"

namespace kro_sim {

struct HostileAttack {
    enum class Kind { id_jump, bad_shape, junk };
    Kind kind = Kind::id_jump;
    int64_t id_step = 99;
    uint16_t claimed_rate = 1;       // bad_shape
    uint16_t claimed_samples = 100;  // bad_shape
    std::string junk = "+x";
    int packets_per_s = 0;  // 0: as fast as the PC reads

    // Packet ids that jump by `step`, at full speed or at packets_per_s.
    static HostileAttack id_jump(int64_t step, int packets_per_s = 0) {
        HostileAttack a;
        a.kind = Kind::id_jump;
        a.id_step = step;
        a.packets_per_s = packets_per_s;
        return a;
    }
    // Packets that claim another rate and sample count, ids jumping by `step`.
    static HostileAttack bad_shape(uint16_t rate, uint16_t samples, int64_t step) {
        HostileAttack a;
        a.kind = Kind::bad_shape;
        a.claimed_rate = rate;
        a.claimed_samples = samples;
        a.id_step = step;
        return a;
    }
    // The same junk text again and again instead of packets.
    static HostileAttack junk_text(std::string text) {
        HostileAttack a;
        a.kind = Kind::junk;
        a.junk = std::move(text);
        return a;
    }
};

class HostileBox {
public:
    HostileBox(BoxConfig cfg, HostileAttack attack);
    ~HostileBox();
    HostileBox(const HostileBox&) = delete;
    HostileBox& operator=(const HostileBox&) = delete;

    const std::string& port_name() const { return m_port; }
    uint64_t box_mac_value() const { return m_logic.box_mac_value(); }
    // The local-port listing entry (USB ids of the box) for this terminal.
    PortInfoAb port_info() const;
    BoxLogic& logic() { return m_logic; }

    int64_t packets_sent() const { return m_packets.load(); }
    uint64_t bytes_sent() const { return m_bytes.load(); }
    // While paused the box sends no packets but still answers commands: the
    // attack is over, the acquisition is not.
    void set_paused(bool paused) { m_paused = paused; }

private:
    void run();
    std::string next_chunk();

    BoxLogic m_logic;
    HostileAttack m_attack;
    std::string m_port;
    int m_master = -1;
    int m_slave = -1;  // kept open: the terminal lives while the PC reopens it

    std::mutex m_mu;  // guards m_answers
    std::string m_answers;

    int64_t m_next_id = 0;
    int64_t m_paced_since_ms = -1;  // with packets_per_s: steady ms the count starts at
    int64_t m_paced_sent = 0;       // packets sent since then
    std::atomic<int64_t> m_packets{0};
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;  // last: starts after the rest exists
};

}  // namespace kro_sim
