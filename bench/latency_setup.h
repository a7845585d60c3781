// The simulated boxes of one bench_latency run and the two ways of reading
// them: through the library (discovery, connect, data callback) or by bare
// reader threads that only read the byte stream and note where each capture
// frame arrives.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KroSDK.h"
#include "box_sim.h"
#include "hub_sim.h"
#include "sim_ports.h"
#include "sim_presets.h"

namespace latency_bench {

constexpr int kHeadType = 102;        // four EEG channels, 50 packets/s
constexpr int kBoxesPerHub = 32;      // a hub's device list must fit in 4096 bytes
constexpr size_t kIdSlots = 1u << 16; // write times kept per box, by packet id

// Write and arrival times of one box's capture frames.
struct BoxTiming {
    std::unique_ptr<std::atomic<int64_t>[]> written{new std::atomic<int64_t>[kIdSlots]};
    std::vector<std::pair<int64_t, int64_t>> arrivals;  // packet id, ns; one reader thread only
    // Library only: packet id and the block's time stamp (application clock =
    // the simulator's steady clock in ms, see LibraryReaders::connect).
    std::vector<std::pair<int64_t, int64_t>> stamps;
    std::atomic<int64_t> delivered{0};
    BoxTiming();
    void arrived(int64_t pkg_id, int64_t ns);
    void stamped(int64_t pkg_id, int64_t stamp_ms);
};

// Steady-clock ms (the simulator's own clock) at which the first sample of
// packet pkg_id of the box's current acquisition was taken, from the box's
// own record: the acquisition's start on the device clock, the packet's
// place in it and the device clock's relation to the steady clock.
int64_t first_sample_steady_ms(const kro_sim::BoxLogic& box, int64_t pkg_id);

// Boxes on pseudo-terminals or behind simulated hubs, kBoxesPerHub per hub,
// hub k on 127.0.0.(first_hub_ip + k). For the library the pseudo-terminals
// are listed as local ports and the hubs announce themselves; for a bare
// reader neither, so that a library running beside it never sees its boxes.
// Every box gets a timing record fed by the simulator's packet-written hook.
class SimSetup {
public:
    SimSetup(bool hub, int boxes, int first_index, bool for_library, int first_hub_ip = 2,
             kro_sim::StreamPhase phase = kro_sim::StreamPhase::spread);
    static int hubs_for(int boxes) { return (boxes + kBoxesPerHub - 1) / kBoxesPerHub; }
    ~SimSetup();

    bool hub() const { return m_hub; }
    std::vector<kro_sim::BoxLogic*> boxes;
    std::vector<std::unique_ptr<BoxTiming>> timing;
    std::vector<std::string> hub_names;
    std::vector<std::string> pty_paths;                              // pty set-up
    std::vector<std::pair<std::string, uint16_t>> endpoints;        // hub set-up: each box's TCP endpoint

private:
    bool m_hub;
    std::vector<std::unique_ptr<kro_sim::BoxSim>> m_ptys;
    std::unique_ptr<kro_sim::SimPorts> m_ports;
    std::vector<std::unique_ptr<kro_sim::HubSim>> m_hubs;
};

// The library's way: every box found, connected and (on request) started
// through the exported functions; the data callback notes the arrivals.
class LibraryReaders {
public:
    explicit LibraryReaders(SimSetup& sim) : m_sim(sim) {}
    ~LibraryReaders() { stop(); }
    // Empty on success, else what failed.
    std::string connect();
    std::string start_acquisition();
    void stop();
    const std::vector<KroHandle*>& handles() const { return m_handles; }

private:
    bool hubs_heard() const;
    bool all_enumerated() const;
    SimSetup& m_sim;
    std::vector<KroHandle*> m_handles;
};

// The floor: one thread per box that starts the box and then only makes
// blocking reads (a 200 ms time-out so that it can stop) and notes the id
// of every capture frame it finds, stamped when its read returned.
class BareReaders {
public:
    // poll_first: wait with poll() (50 ms) before each read, as a reader with
    // a 50 ms read time-out on a terminal must; two calls per packet.
    // touch_pages: after each read, load three cache lines from each of that
    // many pages scattered over 256 MiB (one region for all readers), a footprint like a library's per
    // packet, to show what such a footprint costs on this machine.
    explicit BareReaders(SimSetup& sim, bool poll_first = false, int touch_pages = 0)
        : m_sim(sim), m_poll_first(poll_first), m_touch_pages(touch_pages) {}
    ~BareReaders() { stop(); }
    std::string start();
    void stop();

private:
    void read_loop(int fd, bool socket, BoxTiming* timing);
    SimSetup& m_sim;
    const bool m_poll_first;
    const int m_touch_pages;
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
};

}  // namespace latency_bench
