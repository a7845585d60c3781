// The soak's seeded fault schedule. Every few hundred milliseconds it picks a
// fault and a box (or hub) that is not still recovering from an earlier one,
// injects it into the simulator, and books what the library must show for
// it: connection callbacks, the acquisition resuming, triggers reported.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "box_sim.h"
#include "hub_sim.h"
#include "soak_check.h"

namespace soak {

// Everything under test: boxes 0..3 on hub 0, 4..7 on hub 1, then the
// boxes on pseudo-terminals.
struct Rig {
    std::vector<std::unique_ptr<BoxCheck>> checks;
    std::vector<kro_sim::HubSim*> hubs;
    std::vector<kro_sim::BoxSim*> ptys;
    size_t per_hub = 4;
    std::vector<std::string> hub_names;

    bool is_pty(size_t i) const { return i >= hubs.size() * per_hub; }
    size_t hub_of(size_t i) const { return i / per_hub; }
    size_t dev_of(size_t i) const { return i % per_hub; }
};

class FaultEngine {
public:
    FaultEngine(Rig& rig, uint64_t seed);

    // Runs what is due: fault steps, recovery checks, and now and then a new fault.
    void step(int64_t now);
    void stop_new_faults() { m_new = false; }
    // No fault step or recovery check pending.
    bool idle() const { return m_pending.empty() && m_resumes.empty(); }
    // Checks the connection callbacks booked against those seen.
    void check_connection_counts() const;

    const std::map<std::string, int64_t>& counts() const { return m_counts; }
    int64_t total() const;

private:
    struct Action {
        int64_t at;
        std::function<void()> fn;
    };
    struct Resume {
        size_t box;
        int64_t since;
        int64_t deadline;
        std::string why;
    };

    void inject(int64_t now);
    bool pick_box(size_t* out, bool pty_only = false, bool hub_only = false);
    void later(int64_t at, std::function<void()> fn) { m_pending.push_back({at, std::move(fn)}); }
    void expect_resume(size_t box, int64_t since, const std::string& why);
    void busy(size_t box, int64_t until);
    void book(const std::string& kind) { ++m_counts[kind]; }

    // ---- the faults ----
    void stream_fault(size_t box, int kind);
    void close_box_connection(size_t box, int64_t now);
    void head_off_and_on(size_t box, int64_t now);
    void trigger_burst(size_t box, int64_t now);
    void description_change(size_t box, int64_t now);
    bool acquisition_cycle(size_t box, int64_t now);  // false: the box is not recording
    bool run_kind(int kind, int64_t now);             // false: no box free for it now
    void hub_silent(size_t hub, int64_t now);
    void hub_restart(size_t hub, int64_t now);
    void hub_fault_when_quiet(int64_t now);

    Rig& m_rig;
    std::mt19937_64 m_rng;
    bool m_new = true;
    int64_t m_next_at;
    std::vector<Action> m_pending;
    std::vector<Resume> m_resumes;
    std::vector<int64_t> m_busy_until;  // per box
    std::vector<int64_t> m_expect_box_disc, m_expect_head_disc;
    std::vector<int> m_trigger_next;    // per box: running trigger number
    std::vector<bool> m_head_alt;       // per box: the alternative head MAC is bound
    std::map<std::string, int64_t> m_counts;
    std::vector<int> m_coverage;  // kinds still to inject once each
    bool m_covered = false;
    int m_hub_wanted = -1;  // hub waiting for its boxes to be quiet
    bool m_hub_restart = false;
};

}  // namespace soak
