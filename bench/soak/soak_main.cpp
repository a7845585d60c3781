// kro-soak: a long run of the library against the simulator under a seeded
// random schedule of faults, with every callback checked against what the
// simulated boxes really sent (soak_check.h gives the accounting rule).
//
//   kro-soak [--seed N] [--seconds N] [--json FILE]
//
// Eight boxes behind two simulated hubs on their own loopback addresses
// (127.0.0.2 and 127.0.0.3) and two boxes on pseudo-terminals, all with
// four-channel heads at 50 packets per second, opened and started through
// the exported functions only. The hubs announce themselves to UDP 54366:
// run it alone. Exit status: 0 no violation, 1 violations (the first is
// printed with the seed that replays the schedule), 2 the set-up failed.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KroSDK.h"
#include "box_sim.h"
#include "hub_sim.h"
#include "sim_ports.h"
#include "sim_presets.h"
#include "soak_check.h"
#include "soak_faults.h"
#include "soak_proc.h"

namespace {

constexpr int kHeadType = 102;  // 4 EEG channels, 10 samples per packet, 50 packets/s, accelerometer
constexpr int64_t kRssBoundKib = 64 * 1024;     // growth allowed during the run
constexpr int64_t kRssEndBoundKib = 16 * 1024;  // left over at the end (heap the C library keeps)
// Set on every simulated box below; it keeps the simulator's own log from growing with the length
// of the run and upsetting the memory bounds.
constexpr size_t kSentLog = 4096;  // sent ids each box keeps: the checks only look at the recent ones

void log_sink(const char* text, size_t len) { soak::log_line(text, len); }

// Socket inode -> "tcp|udp local remote state" from /proc/self/net.
std::map<std::string, std::string> socket_names() {
    std::map<std::string, std::string> out;
    for (const char* proto : {"tcp", "udp"}) {
        std::ifstream f(std::string("/proc/self/net/") + proto);
        std::string line;
        // The first line of each table holds the column titles.
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream in(line);
            // The kernel joins the two queue sizes with a colon, and the timer fields likewise, so
            // each pair reads as one word and the inode is the tenth.
            std::string sl, local, remote, st, q, tr, retr, uid, tmo, inode;
            in >> sl >> local >> remote >> st >> q >> tr >> retr >> uid >> tmo >> inode;
            out[inode] = std::string(proto) + " " + local + " " + remote + " " + st;
        }
    }
    return out;
}

// Where each open descriptor points (sockets by address, other kinds by kind
// only), for a report of those left open.
std::multiset<std::string> fd_targets() {
    // A multiset, because several descriptors may have the same target and the comparison at the
    // end needs their number.
    std::multiset<std::string> out;
    const std::map<std::string, std::string> socks = socket_names();
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char buf[256] = {0};
            const std::string p = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
            std::string t = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
            // For "socket:[12345]" the prefix is 8 characters long and the inode is substr(8, 14 -
            // 9) = "12345". A socket missing from the tcp and udp tables, such as a Unix one,
            // keeps its raw name.
            const size_t br = t.find(":[");
            if (t.rfind("socket:[", 0) == 0) {
                const auto it = socks.find(t.substr(8, t.size() - 9));
                if (it != socks.end()) t = it->second;
            } else if (br != std::string::npos) {
                // The number changes with each new pipe. Without it, a pipe closed and opened
                // again compares equal to the old one.
                t.resize(br);  // pipe, anon_inode: the kind only
            }
            out.insert(t);
        }
        closedir(d);
    }
    return out;
}

// Tests the condition before looking at the clock, so it is tried at least once and once more
// after the last sleep. The condition runs on the calling thread about every 100 ms and may take
// locks.
bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    const int64_t end = soak::steady_ms() + timeout_ms;
    while (!pred()) {
        if (soak::steady_ms() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

KroName name_of(const std::string& s) {
    KroName n{};
    // The struct starts zeroed and its last byte is not written, so the name stays terminated; a
    // longer one is cut.
    std::strncpy(n.str, s.c_str(), sizeof n.str - 1);
    return n;
}

size_t listed_in(const std::string& hub, const std::set<KroMac>& wanted) {
    // The list ends at a null pointer or at a zero MAC. A wanted MAC listed twice counts twice, so
    // the callers' test for equality also fails on duplicates.
    size_t found = 0;
    for (const KroDevice* d = kro_sdk_enum_in_hub(name_of(hub)); d != nullptr && d->mac != 0; ++d)
        found += wanted.count(d->mac);
    return found;
}

// Raised in the data callback and polled by warm_up(), hence atomic.
std::atomic<int64_t> g_warm_blocks{0};
void on_warm_data(KroHandle*, KroNotifyData*) { ++g_warm_blocks; }

// Connects, waits for the head, starts, and waits for three data blocks, with up to 10 s for each
// wait. It must leave nothing of its own behind, as the baseline levels are taken soon after.
bool warm_up(KroMac mac) {
    KroHandle* h = kro_sdk_connect(mac, nullptr);
    if (h == nullptr) return false;
    kro_sdk_register_data_notify(h, &on_warm_data);
    bool ok = wait_until([h] { return kro_sdk_get_record_conn_state(h); }, 10000) &&
              kro_sdk_start_acq(h) == e_kro_sdk_ok && wait_until([] { return g_warm_blocks.load() >= 3; }, 10000);
    // Reached on failure too, so that the handle is closed whichever step gave up.
    kro_sdk_stop_acq(h);
    kro_sdk_disconnect(h);
    return ok;
}

struct Options {
    uint64_t seed = 1;
    int seconds = 60;
    std::string json;
};

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // All options take a value, so an option standing last is an error.
        if (i + 1 >= argc) return false;
        if (a == "--seed") o->seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--seconds") o->seconds = std::atoi(argv[++i]);
        else if (a == "--json") o->json = argv[++i];
        else return false;
    }
    // atoi() gives 0 for text that is not a number, so a bad length ends in the usage message.
    return o->seconds > 0;
}

struct Totals {
    int64_t delivered = 0, filled = 0, lost_reported = 0, duplicates = 0, restarts = 0, long_gaps = 0;
    int64_t triggers_sent = 0, triggers_seen = 0;
};

// Locks one box at a time, so while data is flowing the sums are not from a single instant.
// Triggers are counted as distinct number pairs.
Totals totals(const soak::Rig& rig) {
    Totals t;
    for (const auto& c : rig.checks) {
        std::lock_guard<std::mutex> lk(c->mu);
        t.delivered += c->delivered;
        t.filled += c->filled;
        t.duplicates += c->duplicates;
        t.restarts += c->restarts_counted;
        t.long_gaps += c->long_gaps;
        t.triggers_sent += static_cast<int64_t>(c->triggers_sent.size());
        t.triggers_seen += static_cast<int64_t>(c->triggers_seen.size());
    }
    return t;
}

void write_json(const Options& o, const soak::FaultEngine& faults, const Totals& t, int64_t lost_in_reports,
                const soak::ProcLevels& start, const soak::ProcLevels& peak, const soak::ProcLevels& end,
                double elapsed_s) {
    // The report is optional, and failing to open it prints a message but does not change the exit
    // status.
    if (o.json.empty()) return;
    FILE* f = std::fopen(o.json.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "soak: cannot write %s\n", o.json.c_str());
        return;
    }
    std::string first = soak::first_violation();
    std::string esc;
    // A violation text may hold quotes or backslashes, which get a backslash in front. Control
    // characters, line breaks among them, are dropped, since JSON does not allow them raw in a
    // string.
    for (char ch : first) {
        if (ch == '"' || ch == '\\') esc.push_back('\\');
        if (static_cast<unsigned char>(ch) >= 0x20) esc.push_back(ch);
    }
    std::fprintf(f, "{\n  \"seed\": %llu,\n  \"seconds\": %d,\n  \"elapsed_s\": %.1f,\n",
                 static_cast<unsigned long long>(o.seed), o.seconds, elapsed_s);
    std::fprintf(f, "  \"packets_delivered\": %lld,\n  \"blocks_filled\": %lld,\n  \"lost_in_reports\": %lld,\n",
                 static_cast<long long>(t.delivered), static_cast<long long>(t.filled),
                 static_cast<long long>(lost_in_reports));
    std::fprintf(f, "  \"duplicates_delivered\": %lld,\n  \"stream_restarts\": %lld,\n  \"long_gaps\": %lld,\n",
                 static_cast<long long>(t.duplicates), static_cast<long long>(t.restarts),
                 static_cast<long long>(t.long_gaps));
    std::fprintf(f, "  \"triggers_sent\": %lld,\n  \"triggers_reported\": %lld,\n",
                 static_cast<long long>(t.triggers_sent), static_cast<long long>(t.triggers_seen));
    std::fprintf(f, "  \"faults\": {");
    // The comma goes before each entry but the first, so an empty fault list also gives valid
    // JSON.
    bool comma = false;
    for (const auto& [k, v] : faults.counts()) {
        std::fprintf(f, "%s\n    \"%s\": %lld", comma ? "," : "", k.c_str(), static_cast<long long>(v));
        comma = true;
    }
    std::fprintf(f, "\n  },\n  \"faults_total\": %lld,\n", static_cast<long long>(faults.total()));
    auto lv = [&](const char* name, const soak::ProcLevels& p, bool last) {
        std::fprintf(f, "    \"%s\": {\"rss_kib\": %lld, \"fds\": %lld, \"threads\": %lld}%s\n", name,
                     static_cast<long long>(p.rss_kib), static_cast<long long>(p.fds),
                     static_cast<long long>(p.threads), last ? "" : ",");
    };
    std::fprintf(f, "  \"levels\": {\n");
    lv("start", start, false);
    lv("peak", peak, false);
    lv("end", end, true);
    std::fprintf(f, "  },\n  \"violations\": %lld,\n  \"first_violation\": \"%s\"\n}\n",
                 static_cast<long long>(soak::violation_count()), esc.c_str());
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse(argc, argv, &opt)) {
        std::fprintf(stderr, "usage: %s [--seed N] [--seconds N] [--json FILE]\n", argv[0]);
        return 2;
    }
    // Line buffering makes the progress lines appear at once when the output goes to a pipe or a
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    kro_sdk_set_print_func(&log_sink);

    // ---- the simulated world ----
    soak::Rig rig;
    rig.hub_names = {"soakhub2", "soakhub3"};
    const char* const hub_ips[] = {"127.0.0.2", "127.0.0.3"};
    // These two vectors own the simulators. The rig and boxes hold plain pointers into them, so
    // they must live as long as the rig is in use.
    std::vector<std::unique_ptr<kro_sim::HubSim>> hubs;
    std::vector<std::unique_ptr<kro_sim::BoxSim>> ptys;
    std::vector<kro_sim::BoxLogic*> boxes;
    try {
        for (size_t k = 0; k < 2; ++k) {
            // The last argument is the number of the hub's first box: 0 for the first hub and 4
            // for the second. The pseudo-terminal boxes go on from 8, so all ten have different
            // numbers.
            kro_sim::HubSimConfig hc = kro_sim::hub_sim_config(
                rig.hub_names[k], std::vector<int>(rig.per_hub, kHeadType), static_cast<int>(k * rig.per_hub));
            hc.ip = hub_ips[k];
            hc.announce_interval_ms = 300;
            for (kro_sim::HubDeviceSpec& d : hc.devices) d.box.sent_log_limit = kSentLog;
            hubs.push_back(std::make_unique<kro_sim::HubSim>(hc));
            rig.hubs.push_back(hubs.back().get());
            // The order matters: hub 0, hub 1, then the pseudo-terminals. Rig works out a box's
            // hub and device from its position alone.
            for (size_t i = 0; i < hubs.back()->device_count(); ++i) boxes.push_back(&hubs.back()->device(i));
        }
        for (int i = 0; i < 2; ++i) {
            kro_sim::BoxConfig bc = kro_sim::sim_box_config(8 + i, kHeadType);
            bc.sent_log_limit = kSentLog;
            ptys.push_back(std::make_unique<kro_sim::BoxSim>(bc));
            rig.ptys.push_back(ptys.back().get());
            boxes.push_back(ptys.back().get());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak: simulator set-up failed: %s\n", e.what());
        return 2;
    }
    kro_sim::SimPorts ports(rig.ptys);

    // ---- found through the library ----
    std::set<KroMac> hub_macs[2], pty_macs;
    // Box 5 is below 8 and goes to hub_macs[5 / 4 = 1]; boxes 8 and 9 go to pty_macs.
    for (size_t i = 0; i < boxes.size(); ++i)
        (i < 2 * rig.per_hub ? hub_macs[i / rig.per_hub] : pty_macs).insert(boxes[i]->box_mac_value());
    // All three groups must be complete in the same pass. The library lists the pseudo-terminal
    // boxes under the hub name "pc_usb_default".
    const bool found = wait_until(
        [&] {
            return listed_in(rig.hub_names[0], hub_macs[0]) == rig.per_hub &&
                   listed_in(rig.hub_names[1], hub_macs[1]) == rig.per_hub &&
                   listed_in("pc_usb_default", pty_macs) == pty_macs.size();
        },
        60000);
    if (!found) {
        std::fprintf(stderr, "soak: not every box was enumerated within 60 s (is UDP 54366 taken?)\n");
        return 2;
    }
    // Levels before the soak's handles, once every process-wide part of the
    // library exists: the hub listener and the logger (started by the
    // enumeration), and the notification pipe's socket, made with the first
    // data block of the process: a short acquisition on one box first.
    if (!warm_up(rig.ptys.front()->box_mac_value())) {
        std::fprintf(stderr, "soak: the warm-up acquisition delivered no data within 10 s\n");
        return 2;
    }
    // The warm-up's handle closes its connection and thread asynchronously. Levels read too early
    // would be too high and could hide a leak at the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const soak::ProcLevels start = soak::ProcLevels::now();
    const std::multiset<std::string> start_fds = fd_targets();
    // Starts from the baseline, so the growth computed from it cannot be negative.
    soak::ProcLevels peak = start;

    for (size_t i = 0; i < boxes.size(); ++i) {
        // checks[i] must belong to boxes[i], because the fault engine addresses both through one
        // index.
        auto c = std::make_unique<soak::BoxCheck>();
        c->box = boxes[i];
        c->name = boxes[i]->box_name();
        c->shape = boxes[i]->shape();
        c->signal = boxes[i]->config().signal;
        c->ms_per_pkg = c->shape.ms_per_pkg();
        c->handle = kro_sdk_connect(boxes[i]->box_mac_value(), nullptr);
        if (c->handle == nullptr) {
            std::fprintf(stderr, "soak: kro_sdk_connect failed for %s\n", c->name.c_str());
            return 2;
        }
        // Attached with its handle, shape and signal already filled in, and before the first
        // callback is registered.
        soak::attach(c.get());
        KroHandle* h = c->handle;
        kro_sdk_register_data_notify(h, &soak::on_data);
        kro_sdk_set_pkg_lost_notify(h, &soak::on_lost);
        kro_sdk_register_trigger_notify(h, &soak::on_trigger);
        kro_sdk_register_record_state_notify(h, &soak::on_record_start, &soak::on_record_stop);
        // Moving the unique_ptr leaves the BoxCheck where it is, so the pointer given to attach()
        // stays good.
        rig.checks.push_back(std::move(c));
    }
    if (!wait_until(
            [&] {
                for (const auto& c : rig.checks)
                    if (!kro_sdk_get_record_conn_state(c->handle)) return false;
                return true;
            },
            15000)) {
        std::fprintf(stderr, "soak: heads not reported connected within 15 s\n");
        return 2;
    }
    // Registered once box and head are connected: each reports that state at once.
    for (const auto& c : rig.checks) {
        // That immediate report is the one extra head connect which check_connection_counts()
        // allows for.
        kro_sdk_register_box_conn_notify(c->handle, &soak::on_box_conn, &soak::on_box_disconn);
        kro_sdk_register_conn_notify(c->handle, &soak::on_head_conn, &soak::on_head_disconn);
    }
    {
        // In parallel the ten starts take about 1 s together instead of 10. All are joined before
        // the fault engine is built, so no fault can meet a box whose start is still running.
        std::vector<std::thread> starts;  // each start pauses 1 s in the library
        for (const auto& c : rig.checks)
            starts.emplace_back([h = c->handle, name = c->name] {
                if (kro_sdk_start_acq(h) != e_kro_sdk_ok) soak::violation(name, "kro_sdk_start_acq failed");
            });
        for (auto& t : starts) t.join();
    }

    // ---- the soak ----
    soak::FaultEngine faults(rig, opt.seed);
    const int64_t t0 = soak::steady_ms();
    // With --seconds 60, new faults end at 54 s, the loop ends at 60 s if nothing is pending, and
    // at 80 s in any case. With 6 seconds or less no fault is injected at all.
    const int64_t fault_end = t0 + static_cast<int64_t>(opt.seconds) * 1000 - 6000;
    const int64_t hard_end = t0 + static_cast<int64_t>(opt.seconds) * 1000 + 20000;
    // The first level sample is due in the first pass, the first progress line after 10 s.
    int64_t next_progress = t0 + 10000, next_sample = t0;
    std::printf("soak: seed %llu, %d s, %zu boxes (%zu behind 2 hubs, %zu on pseudo-terminals)\n",
                static_cast<unsigned long long>(opt.seed), opt.seconds, rig.checks.size(), 2 * rig.per_hub,
                rig.ptys.size());
    for (;;) {
        const int64_t now = soak::steady_ms();
        if (now >= fault_end) faults.stop_new_faults();
        // Past the planned end the loop goes on stepping while recoveries are open, since step()
        // is what closes them.
        if ((now >= t0 + opt.seconds * 1000LL && faults.idle()) || now >= hard_end) break;
        faults.step(now);
        if (now >= next_sample) {
            const soak::ProcLevels p = soak::ProcLevels::now();
            peak.raise_to(p);
            // Counted from now, so a pass delayed by a slow step is not followed by a burst of
            // catch-up samples. Rises shorter than the 1 s between samples can be missed.
            next_sample = now + 1000;
        }
        if (now >= next_progress) {
            const Totals t = totals(rig);
            const soak::ProcLevels p = soak::ProcLevels::now();
            std::printf("soak: %5llds packets %lld filled %lld faults %lld violations %lld rss %lld KiB fds %lld threads %lld\n",
                        static_cast<long long>((now - t0) / 1000), static_cast<long long>(t.delivered),
                        static_cast<long long>(t.filled), static_cast<long long>(faults.total()),
                        static_cast<long long>(soak::violation_count()), static_cast<long long>(p.rss_kib),
                        static_cast<long long>(p.fds), static_cast<long long>(p.threads));
            next_progress = now + 10000;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached with work pending only if the hard end cut the loop short.
    if (!faults.idle()) soak::violation("soak", "fault recovery still pending 20 s after the end");

    // ---- wind-down: stop, reports, connection counts ----
    std::vector<int64_t> stops;
    for (const auto& c : rig.checks) {
        std::lock_guard<std::mutex> lk(c->mu);
        // All counts are saved before the first stop, so a quick callback cannot slip into the
        // starting value.
        stops.push_back(c->record_stops);
    }
    // All boxes are stopped first and waited for afterwards, so that their stop times overlap.
    for (const auto& c : rig.checks) kro_sdk_stop_acq(c->handle);
    for (size_t i = 0; i < rig.checks.size(); ++i) {
        soak::BoxCheck& c = *rig.checks[i];
        if (!wait_until(
                [&] {
                    std::lock_guard<std::mutex> lk(c.mu);
                    return c.record_stops > stops[i];
                },
                3000))
            soak::violation(c.name, "no record-stopped callback within 3 s of the final stop");
        // Covers the last acquisition; those ended by a stop-and-start fault were checked at that
        // stop.
        soak::check_loss_report(c);
    }
    // Done while the handles are still open, so that closing them cannot add disconnects to the
    // counts.
    faults.check_connection_counts();
    const Totals t = totals(rig);
    // Every acquisition's report was checked (at its stop): together they
    // count exactly the blocks that were filled.
    const int64_t lost_in_reports = soak::lost_in_reports();
    // An overall check across boxes and acquisitions: a block filled but missing from the reports
    // shows up here, and so does one reported twice.
    if (lost_in_reports != t.filled)
        soak::violation("soak", "the loss reports count " + std::to_string(lost_in_reports) + " lost packets, " +
                                    std::to_string(t.filled) + " blocks were filled");
    for (const auto& c : rig.checks) kro_sdk_disconnect(c->handle);
    // After the disconnects, so a callback arriving during them still finds its check.
    soak::detach_all();
    // Threads end and connections close asynchronously: up to 5 s to settle.
    soak::ProcLevels end = soak::ProcLevels::now();
    // Waits for descriptors and threads only, and stops as soon as both are back at the baseline
    // or below. Memory is taken as it stands then.
    for (int i = 0; i < 50 && (end.fds > start.fds || end.threads > start.threads); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        end = soak::ProcLevels::now();
    }
    // Includes the wind-down, so it is longer than the time asked for.
    const double elapsed = static_cast<double>(soak::steady_ms() - t0) / 1000.0;

    if (peak.rss_kib > start.rss_kib + kRssBoundKib)
        soak::violation("soak", "resident memory rose by " + std::to_string(peak.rss_kib - start.rss_kib) + " KiB");
    // With ten boxes this allows 14 threads above the baseline: one per box and four more.
    if (peak.threads > start.threads + static_cast<int64_t>(rig.checks.size()) + 4)
        soak::violation("soak", "thread count reached " + std::to_string(peak.threads));
    // With ten boxes this allows 3 * 10 + 8 = 38 descriptors above the baseline.
    if (peak.fds > start.fds + 3 * static_cast<int64_t>(rig.checks.size()) + 8)
        soak::violation("soak", "open descriptors reached " + std::to_string(peak.fds));
    // No slack here: with the handles closed, one thread too many is a violation. The same holds
    // for descriptors below, while memory gets a margin.
    if (end.threads > start.threads)
        soak::violation("soak", "threads " + std::to_string(end.threads) + " after the run, " +
                                    std::to_string(start.threads) + " before");
    if (end.fds > start.fds) {
        std::string extra;
        std::multiset<std::string> left = fd_targets();
        for (const std::string& s : start_fds) {
            // Takes out one entry per match. If the baseline had two pipes and there are now
            // three, one "pipe" is left over and reported as new.
            auto it = left.find(s);
            if (it != left.end()) left.erase(it);
        }
        for (const std::string& s : left) extra += " [" + s + "]";
        std::string gone;
        std::multiset<std::string> now_fds = fd_targets();
        // Lists targets that have become fewer. It walks the baseline entry by entry, so a target
        // that fell from two to one is named twice.
        for (const std::string& s : start_fds)
            if (now_fds.count(s) < start_fds.count(s)) gone += " [" + s + "]";
        extra += "; gone:" + gone;
        soak::violation("soak", "descriptors " + std::to_string(end.fds) + " after the run, " +
                                    std::to_string(start.fds) + " before; new:" + extra);
    }
    if (end.rss_kib > start.rss_kib + kRssEndBoundKib)
        soak::violation("soak", "resident memory " + std::to_string(end.rss_kib) + " KiB after the run, " +
                                    std::to_string(start.rss_kib) + " KiB before");

    // Written after the last check and before the verdict, so a failed run gets its report too and
    // the violation count in it is final.
    write_json(opt, faults, t, lost_in_reports, start, peak, end, elapsed);
    const int64_t v = soak::violation_count();
    std::printf("soak: seed %llu %.0fs packets %lld filled %lld lost-in-reports %lld duplicates %lld restarts %lld "
                "triggers %lld/%lld faults %lld violations %lld rss %lld->%lld KiB (peak %lld) fds %lld->%lld "
                "(peak %lld) threads %lld->%lld (peak %lld)\n",
                static_cast<unsigned long long>(opt.seed), elapsed, static_cast<long long>(t.delivered),
                static_cast<long long>(t.filled), static_cast<long long>(lost_in_reports),
                static_cast<long long>(t.duplicates), static_cast<long long>(t.restarts),
                static_cast<long long>(t.triggers_seen), static_cast<long long>(t.triggers_sent),
                static_cast<long long>(faults.total()), static_cast<long long>(v),
                static_cast<long long>(start.rss_kib), static_cast<long long>(end.rss_kib),
                static_cast<long long>(peak.rss_kib), static_cast<long long>(start.fds),
                static_cast<long long>(end.fds), static_cast<long long>(peak.fds),
                static_cast<long long>(start.threads), static_cast<long long>(end.threads),
                static_cast<long long>(peak.threads));
    if (v > 0) {
        std::fprintf(stderr, "soak: FAILED: %lld violations; first: %s\n", static_cast<long long>(v),
                     soak::first_violation().c_str());
        // The length is printed along with the seed because it decides when the faults stop.
        std::fprintf(stderr, "soak: replay with: kro-soak --seed %llu --seconds %d\n",
                     static_cast<unsigned long long>(opt.seed), opt.seconds);
        std::fprintf(stderr, "soak: the library's last log lines before the first violation:\n%s",
                     soak::log_at_first_violation().c_str());
        return 1;
    }
    return 0;
}
