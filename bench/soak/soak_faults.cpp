/*
 * Draws faults from a seeded generator, applies them to the simulated boxes and hubs, and
 * schedules the checks of how the library recovers. The caller drives it from one loop through
 * step(), which runs due follow-up actions first, then the resume checks, then a waiting hub
 * fault, then perhaps a new fault. Per-box vectors tie the parts together: m_busy_until keeps
 * pick_box() away from a box still recovering, and the expected disconnect counts grow as
 * connections are cut. check_connection_counts() compares those counts with the callbacks seen, so
 * it belongs after the last fault has played out.
 */
#include "soak_faults.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace soak {

namespace {

constexpr int64_t kResumeMs = 10000;   // a returning box must deliver again within this
constexpr int64_t kSettleMs = 1500;    // quiet time on a box after its fault has ended
// Time from a trigger burst to its check. The box stays busy for the same time, so no new fault
// can pick it before the check is due.
constexpr int64_t kTriggerCheckMs = 3000;

// The values index kStreamFaultNames, so both lists must keep the same order. sf_count is also the
// first value of Kind below.
enum StreamFault { sf_drop, sf_duplicate, sf_reorder, sf_crc, sf_garbage_between, sf_garbage_inside, sf_split, sf_count };
const char* const kStreamFaultNames[sf_count] = {"dropped", "duplicated", "reordered", "crc_error",
                                                 "garbage_between_frames", "garbage_inside_frame", "split_frame"};

bool hub_listed(const std::string& name) {
    for (const KroName* n = kro_sdk_enum_hub(); n != nullptr && n->str[0] != 0; ++n)
        if (name == n->str) return true;
    return false;
}

std::string upper(std::string s) {
    // The cast to unsigned char matters: toupper() is undefined for a negative char.
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

}  // namespace

// The per-box vectors take their size from rig.checks here, so the rig must hold all its boxes
// before the engine is built.
FaultEngine::FaultEngine(Rig& rig, uint64_t seed)
    : m_rig(rig),
      m_rng(seed),
      m_next_at(steady_ms() + 2000),  // the recordings open first
      m_busy_until(rig.checks.size(), 0),
      m_expect_box_disc(rig.checks.size(), 0),
      m_expect_head_disc(rig.checks.size(), 0),
      m_trigger_next(rig.checks.size(), 0),
      m_head_alt(rig.checks.size(), false) {}

int64_t FaultEngine::total() const {
    int64_t n = 0;
    for (const auto& [k, v] : m_counts) n += v;
    return n;
}

// Extends the busy time but cannot shorten it, so overlapping faults leave the latest end in
// force.
void FaultEngine::busy(size_t box, int64_t until) { m_busy_until[box] = std::max(m_busy_until[box], until); }

// Picks evenly among the boxes whose busy time has passed. Boxes of a hub that waits for its own
// fault are left out, or that hub might not fall quiet. Returns false and leaves *out alone when
// no box qualifies.
bool FaultEngine::pick_box(size_t* out, bool pty_only, bool hub_only) {
    std::vector<size_t> free;
    const int64_t now = steady_ms();
    for (size_t i = 0; i < m_rig.checks.size(); ++i) {
        if (pty_only && !m_rig.is_pty(i)) continue;
        if (m_hub_wanted >= 0 && !m_rig.is_pty(i) && m_rig.hub_of(i) == static_cast<size_t>(m_hub_wanted)) continue;
        if (hub_only && m_rig.is_pty(i)) continue;
        if (m_busy_until[i] <= now) free.push_back(i);
    }
    if (free.empty()) return false;
    *out = free[std::uniform_int_distribution<size_t>(0, free.size() - 1)(m_rng)];
    return true;
}

void FaultEngine::expect_resume(size_t box, int64_t since, const std::string& why) {
    m_resumes.push_back({box, since, since + kResumeMs, why});
}

void FaultEngine::step(int64_t now) {
    // Due steps, in time order; a step may schedule more.
    std::sort(m_pending.begin(), m_pending.end(), [](const Action& a, const Action& b) { return a.at < b.at; });
    // The action is moved out and erased before it runs, because it may call later() and so
    // reallocate m_pending. The loop stops at the first action that is not yet due.
    while (!m_pending.empty() && m_pending.front().at <= now) {
        Action a = std::move(m_pending.front());
        m_pending.erase(m_pending.begin());
        a.fn();
    }
    // Walks backwards, so erasing entry k does not shift the entries still to be visited.
    for (size_t k = m_resumes.size(); k-- > 0;) {
        const Resume& r = m_resumes[k];
        BoxCheck& c = *m_rig.checks[r.box];
        int64_t last = 0;
        {
            std::lock_guard<std::mutex> lk(c.mu);
            last = c.last_real_ms;
        }
        // Data must be strictly newer than the fault. With since = 50000 the deadline is 60000: a
        // packet at 50020 closes the check, while a pass at 60001 without one is a violation.
        if (last > r.since) {
            m_resumes.erase(m_resumes.begin() + static_cast<long>(k));
        } else if (now > r.deadline) {
            violation(c.name, "acquisition did not resume within 10 s after " + r.why);
            m_resumes.erase(m_resumes.begin() + static_cast<long>(k));
        }
    }
    // Comes before inject(), so a hub whose boxes have just become quiet gets its fault before a
    // new draw. After stop_new_faults() a hub fault still waiting is not carried out.
    if (m_new) hub_fault_when_quiet(now);
    if (m_new && now >= m_next_at) {
        inject(now);
        // The next try is 100 to 500 ms away even if inject() found no free box, so a refused
        // fault is not retried on the next pass.
        m_next_at = now + std::uniform_int_distribution<int64_t>(100, 500)(m_rng);
    }
}

// Fault kinds as the schedule draws them: the stream faults first.
enum Kind {
    // Starts at sf_count, so stream faults (0 to 6) and the other kinds (7 to 14) share one number
    // range and run_kind() can send the low values to stream_fault() through its default case.
    k_close_hub_box = sf_count, k_unplug_pty, k_head, k_trigger, k_description, k_cycle, k_hub_silent,
    k_hub_restart, k_kinds
};

void FaultEngine::inject(int64_t now) {
    // Every kind once, in a seeded order, so that even a short run meets them
    // all; then weighted draws: stream faults are cheap and frequent,
    // connection faults rarer.
    if (m_coverage.empty() && !m_covered) {
        for (int k = 0; k < k_kinds; ++k) m_coverage.push_back(k);
        std::shuffle(m_coverage.begin(), m_coverage.end(), m_rng);
        // Tells a coverage list that has been used up from one not yet filled; without it the list
        // would be refilled each time it ran empty.
        m_covered = true;
    }
    int kind = 0;
    if (!m_coverage.empty()) {
        kind = m_coverage.front();
    } else {
        const int roll = std::uniform_int_distribution<int>(0, 99)(m_rng);
        const int bounds[] = {55, 60, 65, 73, 83, 87, 92, 96, 100};
        const int kinds[] = {-1, k_close_hub_box, k_unplug_pty, k_head, k_trigger, k_description, k_cycle,
                             k_hub_silent, k_hub_restart};
        // The bounds are cumulative percentages. A roll of 57 passes 55 and stops at 60, so i = 1
        // and a hub box loses its connection; a roll below 55 gives -1, which stands for an evenly
        // drawn stream fault. The last bound, 100, is above the highest roll, so the loop ends
        // inside the array.
        size_t i = 0;
        while (roll >= bounds[i]) ++i;
        kind = kinds[i] >= 0 ? kinds[i] : std::uniform_int_distribution<int>(0, sf_count - 1)(m_rng);
    }
    // A kind that could not run stays at the front of the coverage list and is tried again next
    // time. For hub kinds, true means that the fault is now waiting, not that it has happened.
    if (run_kind(kind, now) && !m_coverage.empty()) m_coverage.erase(m_coverage.begin());
}

bool FaultEngine::run_kind(int kind, int64_t now) {
    size_t box = 0;
    switch (kind) {
        case k_close_hub_box:
            if (!pick_box(&box, false, true)) return false;
            close_box_connection(box, now);
            return true;
        case k_unplug_pty:
            if (!pick_box(&box, true, false)) return false;
            close_box_connection(box, now);
            return true;
        case k_head:
            if (!pick_box(&box)) return false;
            head_off_and_on(box, now);
            return true;
        case k_trigger:
            if (!pick_box(&box)) return false;
            trigger_burst(box, now);
            return true;
        case k_description:
            if (!pick_box(&box)) return false;
            description_change(box, now);
            return true;
        case k_cycle:
            // Two ways to refuse: no free box, or a box that is not recording.
            return pick_box(&box) && acquisition_cycle(box, now);
        case k_hub_silent:
        case k_hub_restart:
            // Hub faults wait until every box of the hub is quiet; meanwhile
            // its boxes get no new fault.
            if (m_hub_wanted >= 0) return false;
            m_hub_wanted = std::uniform_int_distribution<int>(0, static_cast<int>(m_rig.hubs.size()) - 1)(m_rng);
            m_hub_restart = kind == k_hub_restart;
            return true;
        default:
            if (!pick_box(&box)) return false;
            stream_fault(box, kind);
            return true;
    }
}

void FaultEngine::hub_fault_when_quiet(int64_t now) {
    if (m_hub_wanted < 0) return;
    const size_t hub = static_cast<size_t>(m_hub_wanted);
    for (size_t i = 0; i < m_rig.per_hub; ++i)
        if (m_busy_until[hub * m_rig.per_hub + i] > now) return;
    // Cleared before the fault is applied. From here the busy times set by the hub fault itself
    // protect the boxes, and another hub fault may be drawn.
    m_hub_wanted = -1;
    if (m_hub_restart)
        hub_restart(hub, now);
    else
        hub_silent(hub, now);
}

// Sets no busy time and books no disconnect, so stream faults may pile up on one box, and the
// connection must survive them or the final counts will not match.
void FaultEngine::stream_fault(size_t box, int kind) {
    kro_sim::BoxLogic& b = *m_rig.checks[box]->box;
    auto n = [this](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); };
    switch (kind) {
        case sf_drop: b.drop_next_packets(n(1, 20)); break;
        case sf_duplicate: b.duplicate_next_packets(n(1, 3)); break;
        case sf_reorder: b.reorder_next_packets(n(1, 2)); break;
        case sf_crc: b.damage_next_packets(kro_sim::FrameFault::bad_crc, n(1, 3)); break;
        case sf_garbage_between: b.send_garbage(static_cast<size_t>(n(10, 300))); break;
        case sf_garbage_inside: b.damage_next_packets(kro_sim::FrameFault::garbage_inside, 1); break;
        case sf_split: b.damage_next_packets(kro_sim::FrameFault::split, n(1, 4)); break;
        default: return;
    }
    book(kStreamFaultNames[kind]);
}

void FaultEngine::close_box_connection(size_t box, int64_t now) {
    ++m_expect_box_disc[box];
    if (m_rig.is_pty(box)) {
        // Pseudo-terminal boxes follow the hub boxes in rig.checks. With 2 hubs of 4, box 9 is
        // ptys[1].
        kro_sim::BoxSim* pty = m_rig.ptys[box - m_rig.hubs.size() * m_rig.per_hub];
        const int64_t away = std::uniform_int_distribution<int64_t>(200, 800)(m_rng);
        pty->unplug();
        // With 500 ms away this is 500 + 1500 + 2000 = 4000 ms from now.
        busy(box, now + away + kSettleMs + 2000);
        later(now + away, [this, pty, box] {
            // The resume window starts at the real time of the replug, since step() may run this
            // later than planned.
            pty->replug();
            expect_resume(box, steady_ms(), "the box was plugged in again");
        });
        book("box_unplugged");
    } else {
        m_rig.hubs[m_rig.hub_of(box)]->drop_device_connection(m_rig.dev_of(box));
        busy(box, now + kSettleMs + 1000);
        expect_resume(box, now, "the box closed its connection");
        book("box_closed_connection");
    }
}

void FaultEngine::head_off_and_on(size_t box, int64_t now) {
    kro_sim::BoxLogic* b = m_rig.checks[box]->box;
    const int64_t away = std::uniform_int_distribution<int64_t>(100, 600)(m_rng);
    // One count stands for a whole off-and-on: one disconnect and one connect.
    ++m_expect_head_disc[box];
    b->set_head_connected(false);
    busy(box, now + away + kSettleMs);
    later(now + away, [this, b, box] {
        b->set_head_connected(true);
        expect_resume(box, steady_ms(), "the head reconnected");
    });
    book("head_disconnect_reconnect");
}

void FaultEngine::trigger_burst(size_t box, int64_t now) {
    BoxCheck& c = *m_rig.checks[box];
    const int n = std::uniform_int_distribution<int>(3, 8)(m_rng);
    std::vector<std::pair<int, int>> sent;
    for (int i = 0; i < n; ++i) {
        const int k = m_trigger_next[box]++;
        // The first number runs from 1 to 255 and the second from 0 to 255. k = 300 gives 2/44.
        // The pairs repeat after 255 * 256 = 65280 triggers on one box.
        const std::pair<int, int> key{1 + (k / 256) % 255, k % 256};
        {
            // Entered before the trigger is sent, so the pair is already known when the library
            // reports it.
            std::lock_guard<std::mutex> lk(c.mu);
            c.triggers_sent[key] = 1;
        }
        c.box->send_trigger(static_cast<uint8_t>(key.first), static_cast<uint8_t>(key.second));
        sent.push_back(key);
    }
    busy(box, now + kTriggerCheckMs);
    later(now + kTriggerCheckMs, [&c, sent] {
        std::lock_guard<std::mutex> lk(c.mu);
        for (const auto& key : sent)
            if (c.triggers_seen.count(key) == 0) {
                violation(c.name, "trigger " + std::to_string(key.first) + "/" + std::to_string(key.second) +
                                      " of a burst was never reported");
                // One violation per burst is enough, even if several triggers are missing.
                return;
            }
    });
    book("trigger_burst");
}

void FaultEngine::description_change(size_t box, int64_t now) {
    BoxCheck& c = *m_rig.checks[box];
    kro_sim::BoxConfig cfg = c.box->config();
    std::string mac = cfg.head_mac;
    // Alternates between the head's own MAC and one differing in its last digit.
    mac.back() = mac.back() == 'F' ? 'E' : 'F';
    m_head_alt[box] = !m_head_alt[box];
    c.box->set_head(mac, cfg.head_type);
    // The library must show the changed head as a disconnect followed by a connect.
    ++m_expect_head_disc[box];
    // The library reads the description every 10 s.
    const int64_t check_at = now + 12000;
    // Half a second past the check, so that no second change can replace the MAC being waited for.
    busy(box, check_at + 500);
    later(check_at, [&c, mac] {
        const KroMacStr s = kro_mac_to_str(kro_sdk_get_recoder_mac(c.handle));
        const std::string got(s.str, strnlen(s.str, sizeof s.str));
        if (upper(got) != upper(mac)) violation(c.name, "head MAC still " + got + " 12 s after the box reported " + mac);
    });
    book("description_change");
}

bool FaultEngine::acquisition_cycle(size_t box, int64_t now) {
    BoxCheck& c = *m_rig.checks[box];
    int64_t stops = 0;
    {
        std::lock_guard<std::mutex> lk(c.mu);
        if (!c.recording) return false;  // nothing recorded yet: a stop has no recording to close
        // Read before the stop, so a callback that arrives at once still counts as the new one.
        stops = c.record_stops;
    }
    kro_sdk_stop_acq(c.handle);
    busy(box, now + 3500 + kSettleMs);
    later(now + 1000, [this, &c, box, stops] {
        {
            std::lock_guard<std::mutex> lk(c.mu);
            // Exactly one more is required: a second callback for the same stop also fails.
            if (c.record_stops != stops + 1) violation(c.name, "no record-stopped callback 1 s after a stop");
        }
        // The report belongs to the acquisition just ended, so it is checked before the new start.
        check_loss_report(c);
        if (kro_sdk_start_acq(c.handle) != e_kro_sdk_ok) violation(c.name, "kro_sdk_start_acq failed");
        expect_resume(box, steady_ms(), "a stop and a new start");
    });
    book("acquisition_stop_start");
    return true;
}

void FaultEngine::hub_silent(size_t hub, int64_t now) {
    kro_sim::HubSim* h = m_rig.hubs[hub];
    const std::string name = m_rig.hub_names[hub];
    const int64_t away = std::uniform_int_distribution<int64_t>(1000, 3000)(m_rng);
    h->set_announcing(false);
    h->drop_hub_connections();
    // The boxes stay busy until 1 s after the second listing check, which comes 5 s after the hub
    // announces itself again.
    for (size_t i = 0; i < m_rig.per_hub; ++i) busy(hub * m_rig.per_hub + i, now + away + 6000);
    later(now + away, [this, h, name] {
        // Must come before announcing is switched on again, or the hub could be listed for a good
        // reason.
        if (hub_listed(name)) violation(name, "hub still listed after it closed its connections and went silent");
        h->set_announcing(true);
        later(steady_ms() + 5000, [name] {
            if (!hub_listed(name)) violation(name, "hub not listed again 5 s after it announced itself again");
        });
    });
    book("hub_silent");
}

void FaultEngine::hub_restart(size_t hub, int64_t now) {
    m_rig.hubs[hub]->restart_on_new_port();
    for (size_t i = 0; i < m_rig.per_hub; ++i) {
        const size_t box = hub * m_rig.per_hub + i;
        // The restart costs each box of the hub one connection. hub_silent() books none, so there
        // the box connections must hold.
        ++m_expect_box_disc[box];
        busy(box, now + 4000);
        expect_resume(box, now, "its hub restarted on a new port");
    }
    book("hub_restart_new_port");
}

void FaultEngine::check_connection_counts() const {
    for (size_t i = 0; i < m_rig.checks.size(); ++i) {
        BoxCheck& c = *m_rig.checks[i];
        std::lock_guard<std::mutex> lk(c.mu);
        if (c.box_disconnects != m_expect_box_disc[i])
            violation(c.name, "box disconnected " + std::to_string(c.box_disconnects) + " times, the simulator closed " +
                                  std::to_string(m_expect_box_disc[i]) + " connections");
        // Heads have one connect more than disconnects, because registering the callback reports
        // the connected state at once: 3 booked changes mean 3 disconnects and 4 connects.
        if (c.head_disconnects != m_expect_head_disc[i] || c.head_connects != m_expect_head_disc[i] + 1)
            violation(c.name, "head reported " + std::to_string(c.head_disconnects) + " disconnects and " +
                                  std::to_string(c.head_connects) + " connects, the simulator made " +
                                  std::to_string(m_expect_head_disc[i]) + " changes");
    }
}

}  // namespace soak
