// End-to-end latency and CPU cost of the data path, against a bare reader,
// and the cost of idle handles. Simulated boxes with four-channel heads (type
// 102: 10 samples of 4 channels per packet, 50 packets per second per box) on
// pseudo-terminals or behind simulated hubs on their own loopback addresses
// (32 boxes per hub: hub k on 127.0.0.(2 + k)).
//
//   bench_latency                                  the full run (about 5 minutes)
//   bench_latency --seconds 5 --boxes 8,32 --setups hub --idle-seconds 0
//   bench_latency --rounds 3                       each set-up three times, library and bare
//                                                  alternating; the lowest-CPU run of each is kept
//   bench_latency --own-netns                      as root: in a network namespace of
//                                                  its own, so that the hub runs' UDP
//                                                  54366 meets nobody else's
//   bench_latency --log                            the library's log lines on stderr
//   bench_latency --threads                        every counted thread's CPU and context
//                                                  switches over the window on stderr
//   bench_latency --busy-cpus                      a SCHED_IDLE spinner on every CPU for the whole
//                                                  run (latency_spin.h): no reader wakes on a halted
//                                                  virtual CPU, which removes most of the run-to-run
//                                                  spread of the CPU figures on a virtual machine
//   bench_latency --side-by-side --rounds 5        library and bare reader at once over the
//                                                  same window, each on boxes of its own: both
//                                                  meet the same machine, so the ratio holds
//                                                  within a run; a row per round, then the
//                                                  median and range of the rounds' ratios; the
//                                                  rounds alternate which side's boxes are made
//                                                  and started first
//   bench_latency --bare-vs-bare --rounds 5        side by side with a second bare reader in the
//                                                  library's place: the ratios the machine alone
//                                                  gives two identical readers (the "library"
//                                                  columns are that stand-in's)
//   bench_latency --phase same                     every box streams at the same place of the packet
//                                                  period (default spread: box i of N at i / N of it;
//                                                  start: where its start command put it); the library
//                                                  and the bare reader always get the same places
//   bench_latency --bare-poll                      the bare readers wait with poll() (50 ms)
//                                                  before each read: the floor of a reader
//                                                  with a 50 ms read time-out on a terminal
//   bench_latency --bare-touch 34                  after each read the bare readers load 3
//                                                  cache lines from each of 34 scattered pages:
//                                                  what a footprint like the library's costs
//
// Data path, for every set-up (pty, hub) and box count (1, 4, 8, 32, 64):
//  - library: discovery, connect, data callback and start through the
//    exported functions;
//  - bare: one thread per box that starts the box and then only makes
//    blocking reads and notes the id of every capture frame it finds.
// Latency = the simulator's write of a frame (steady_clock right after the
// frame's last byte was written, BoxLogic::set_packet_written_hook) -> the
// data callback's entry (library) or the return of the read that completed
// the frame's id (bare). CPU = thread CPU clocks of the reading threads (for
// the library: every library thread, workers, hub listener and logger) over
// the window / packets delivered in the window. Lost = packets written during
// the window that never arrived. Stamp error (library) = the block's
// time_stamp minus the time of its first sample by the simulator's record
// (the handles' application clock is the simulator's steady clock).
//
// Idle: one and then N (32) connected handles without acquisition on
// pseudo-terminal boxes: wake-ups (voluntary context switches) per second and
// share of one core of the handles' worker threads, then the resident memory
// per connected and per acquiring handle.
//
// The hub runs start the library's hub listener on UDP 54366: do not run them
// next to tests that use it, or use --own-netns.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KroSDK.h"
#include "latency_idle.h"
#include "latency_probe.h"
#include "latency_setup.h"
#include "latency_spin.h"
#include "own_netns.h"

using namespace latency_bench;

namespace {

constexpr int kWarmupMs = 1000;
int g_next_box_index = 0;  // every box gets its own identity across runs

struct PathResult {
    bool ok = false;
    std::string error;
    int64_t delivered = 0, samples = 0, unmatched = 0, lost = 0, written = 0;
    double p50 = 0, p99 = 0, max = 0;  // us
    double stamp_p50 = 0, stamp_p99 = 0;  // ms: block stamp minus its first sample's time (library)
    double sim_late_p99 = 0;  // ms: the simulator's write of a packet after its last sample was due
    double cpu_ms = 0, cpu_per_pkg_us = 0;
    int64_t switches = 0;
};

bool g_bare_poll = false;  // bare readers poll before each read
bool g_bare_vs_bare = false;  // a second bare reader stands in for the library
int g_bare_touch = 0;      // pages the bare readers touch after each read
kro_sim::StreamPhase g_phase = kro_sim::StreamPhase::spread;  // where in the packet period each box streams
bool g_thread_detail = false;  // each counted thread's CPU and switches on stderr
std::set<pid_t> g_spinner_tids;  // --busy-cpus: never counted

// Latency, stamp error and losses of one set-up's boxes over the window
// [t0, t1] (steady ns).
void collect_timing(const SimSetup& sim, int64_t t0, int64_t t1, PathResult& r) {
    std::vector<int64_t> lat, stamp_err, sim_late;
    for (size_t b = 0; b < sim.timing.size(); ++b) {
        auto& t = sim.timing[b];
        const int64_t first0 = first_sample_steady_ms(*sim.boxes[b], 0);
        const int64_t ms_per_pkg = sim.boxes[b]->shape().ms_per_pkg();
        for (size_t i = 0; i < t->stamps.size() && i < t->arrivals.size(); ++i) {
            if (t->arrivals[i].second < t0 || t->arrivals[i].second > t1) continue;
            const auto& s = t->stamps[i];
            stamp_err.push_back((s.second - (first0 + s.first * ms_per_pkg)) * 1000000);  // ns
            // The packet's last sample falls due one packet after its first;
            // a write later than that is the simulator's delay, which a
            // stamp taken on arrival cannot see.
            const int64_t w = t->written[static_cast<uint64_t>(s.first) & (kIdSlots - 1)].load();
            if (w > 0) sim_late.push_back(w - (first0 + (s.first + 1) * ms_per_pkg) * 1000000);
        }
        std::set<int64_t> arrived;
        for (const auto& a : t->arrivals) {
            arrived.insert(a.first);
            if (a.second < t0 || a.second > t1) continue;
            const int64_t w = t->written[static_cast<uint64_t>(a.first) & (kIdSlots - 1)].load();
            if (w == 0 || w > a.second) {
                ++r.unmatched;
                continue;
            }
            lat.push_back(a.second - w);
        }
        // Ids are consecutive from the start of the acquisition, so the
        // slots hold every frame written in the window.
        for (size_t id = 0; id < kIdSlots; ++id) {
            const int64_t w = t->written[id].load();
            if (w < t0 || w > t1) continue;
            ++r.written;
            if (!arrived.count(static_cast<int64_t>(id))) ++r.lost;
        }
    }
    r.samples = static_cast<int64_t>(lat.size());
    r.p50 = quantile_us(lat, 0.50);
    r.p99 = quantile_us(lat, 0.99);
    r.max = max_us(lat);
    r.stamp_p50 = quantile_us(stamp_err, 0.50) / 1000.0;
    r.stamp_p99 = quantile_us(stamp_err, 0.99) / 1000.0;
    r.sim_late_p99 = quantile_us(sim_late, 0.99) / 1000.0;
}

int64_t delivered_count(const SimSetup& sim) {
    int64_t d = 0;
    for (auto& t : sim.timing) d += t->delivered.load();
    return d;
}

// CPU and context switches of the threads `counted` picks, over the window.
template <class Counted>
void collect_cpu(const TaskSnapshot& cpu0, const TaskSnapshot& cpu1, Counted counted, const char* set,
                 const char* side, int boxes, PathResult& r) {
    for (const auto& kv : task_delta(cpu0, cpu1)) {
        if (g_spinner_tids.count(kv.first) || !counted(kv.first)) continue;
        r.cpu_ms += kv.second.cpu_ms;
        r.switches += kv.second.switches;
        if (g_thread_detail)
            std::fprintf(stderr, "%s %s %d boxes: thread %-16s %8.2f ms CPU %6lld switches\n", set, side, boxes,
                         kv.second.name.c_str(), kv.second.cpu_ms, static_cast<long long>(kv.second.switches));
    }
    r.cpu_per_pkg_us = r.delivered > 0 ? r.cpu_ms * 1000.0 / static_cast<double>(r.delivered) : 0;
}

std::set<pid_t> new_tasks(const std::set<pid_t>& before) {
    std::set<pid_t> out;
    for (pid_t t : task_ids())
        if (!before.count(t)) out.insert(t);
    return out;
}

// The measuring window after the warm-up: [t0, t1] in steady ns and the
// thread CPU clocks at both ends.
struct Window {
    int64_t t0 = 0, t1 = 0;
    TaskSnapshot cpu0, cpu1;
};

template <class AtStart, class AtEnd>
Window measure_window(int seconds, AtStart at_start, AtEnd at_end) {
    Window w;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWarmupMs));
    at_start();
    w.cpu0 = task_snapshot();
    w.t0 = now_ns();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    w.t1 = now_ns();
    w.cpu1 = task_snapshot();
    at_end();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last frames of the window arrive
    return w;
}

// One side alone: the library or the bare reader on boxes of their own.
PathResult run_path(bool hub, int boxes, bool bare, int seconds) {
    PathResult r;
    const pid_t main_tid = static_cast<pid_t>(gettid());
    const std::set<pid_t> before_sim = task_ids();
    SimSetup sim(hub, boxes, g_next_box_index, !bare, 2, g_phase);
    g_next_box_index += boxes;
    const std::set<pid_t> sim_tids = new_tasks(before_sim);

    LibraryReaders library(sim);
    BareReaders bare_readers(sim, g_bare_poll, g_bare_touch);
    if (bare) {
        r.error = bare_readers.start();
    } else {
        r.error = library.connect();
        if (r.error.empty()) r.error = library.start_acquisition();
    }
    if (!r.error.empty()) return r;

    int64_t d0 = 0, d1 = 0;
    const Window w = measure_window(seconds, [&] { d0 = delivered_count(sim); }, [&] { d1 = delivered_count(sim); });
    library.stop();
    bare_readers.stop();

    r.delivered = d1 - d0;
    collect_timing(sim, w.t0, w.t1, r);
    // Bare: its reader threads only (the library's threads, idle here, were
    // there before the simulator).
    collect_cpu(
        w.cpu0, w.cpu1,
        [&](pid_t t) { return t != main_tid && !sim_tids.count(t) && !(bare && before_sim.count(t)); },
        hub ? "hub" : "pty", bare ? "bare" : "library", boxes, r);
    r.ok = true;
    return r;
}

// Both sides at once over the same window, each on boxes of its own (the
// bare reader's neither listed nor announced): whatever the machine does
// meanwhile, both meet it, so the ratio holds within the one run. The side
// whose simulator is made first and whose readers start first
// (library_first) is not a neutral choice: two identical bare readers side by
// side differ by up to 1.3x in one order (--bare-vs-bare), so the rounds
// alternate it.
std::pair<PathResult, PathResult> run_side_by_side(bool hub, int boxes, int seconds, bool library_first) {
    std::pair<PathResult, PathResult> out;
    PathResult& lib = out.first;
    PathResult& bare = out.second;
    const pid_t main_tid = static_cast<pid_t>(gettid());
    const std::set<pid_t> before_sim = task_ids();
    const int first_ip = 2, second_ip = 2 + SimSetup::hubs_for(boxes);
    std::unique_ptr<SimSetup> lib_sim_p, bare_sim_p;
    auto make_lib_sim = [&] {
        lib_sim_p = std::make_unique<SimSetup>(hub, boxes, g_next_box_index, !g_bare_vs_bare,
                                               library_first ? first_ip : second_ip, g_phase);
        g_next_box_index += boxes;
    };
    auto make_bare_sim = [&] {
        bare_sim_p = std::make_unique<SimSetup>(hub, boxes, g_next_box_index, false,
                                                library_first ? second_ip : first_ip, g_phase);
        g_next_box_index += boxes;
    };
    if (library_first) {
        make_lib_sim();
        make_bare_sim();
    } else {
        make_bare_sim();
        make_lib_sim();
    }
    SimSetup& lib_sim = *lib_sim_p;
    SimSetup& bare_sim = *bare_sim_p;
    const std::set<pid_t> sim_tids = new_tasks(before_sim);

    LibraryReaders library(lib_sim);
    BareReaders bare_readers(bare_sim, g_bare_poll, g_bare_touch);
    // --bare-vs-bare: a second bare reader in the library's place.
    BareReaders stand_in(lib_sim, g_bare_poll, g_bare_touch);
    std::set<pid_t> stand_in_tids, bare_tids;
    auto start_lib = [&] {
        if (g_bare_vs_bare) {
            const std::set<pid_t> before = task_ids();
            lib.error = stand_in.start();
            stand_in_tids = new_tasks(before);
        } else {
            lib.error = library.connect();
            if (lib.error.empty()) lib.error = library.start_acquisition();
        }
        return lib.error.empty();
    };
    auto start_bare = [&] {
        const std::set<pid_t> before = task_ids();
        bare.error = bare_readers.start();
        bare_tids = new_tasks(before);
        return bare.error.empty();
    };
    if (library_first ? !(start_lib() && start_bare()) : !(start_bare() && start_lib())) return out;

    int64_t l0 = 0, l1 = 0, b0 = 0, b1 = 0;
    const Window w = measure_window(
        seconds, [&] { l0 = delivered_count(lib_sim), b0 = delivered_count(bare_sim); },
        [&] { l1 = delivered_count(lib_sim), b1 = delivered_count(bare_sim); });
    library.stop();
    stand_in.stop();
    bare_readers.stop();

    const char* set = hub ? "hub" : "pty";
    lib.delivered = l1 - l0;
    collect_timing(lib_sim, w.t0, w.t1, lib);
    collect_cpu(
        w.cpu0, w.cpu1,
        [&](pid_t t) {
            if (g_bare_vs_bare) return stand_in_tids.count(t) > 0;
            return t != main_tid && !sim_tids.count(t) && !bare_tids.count(t);
        },
        set, g_bare_vs_bare ? "stand-in" : "library", boxes, lib);
    bare.delivered = b1 - b0;
    collect_timing(bare_sim, w.t0, w.t1, bare);
    collect_cpu(w.cpu0, w.cpu1, [&](pid_t t) { return bare_tids.count(t) > 0; }, set, "bare", boxes, bare);
    lib.ok = true;
    bare.ok = true;
    return out;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// The lower-cost of two runs of the same set-up: on a shared or virtual
// machine the other load only ever adds. Losses of every run count.
PathResult keep_best(const PathResult& best, const PathResult& run) {
    if (!best.ok) return run;
    PathResult out = run.ok && run.cpu_per_pkg_us < best.cpu_per_pkg_us ? run : best;
    out.lost = best.lost + run.lost;
    out.written = best.written + run.written;
    return out;
}

void print_path_header(FILE* out) {
    std::fprintf(out,
                 "%-4s %5s | %-31s | %-31s | %-11s | %-23s | %-11s | %-11s | %-8s | %s\n"
                 "%-4s %5s | %9s %9s %9s | %9s %9s %9s | %5s %5s | %8s %8s %5s | %5s %5s | %5s %5s | %8s | %s\n",
                 "set", "boxes", "library latency us", "bare reader latency us", "lib/bare", "CPU us per packet",
                 "switches/pk", "stamp err ms", "sim late", "lost lib/bare", "", "", "p50", "p99", "max", "p50", "p99", "max",
                 "p50", "p99", "library", "bare", "ratio", "lib", "bare", "p50", "p99", "p99 ms", "(of written)");
}

void print_path_row(FILE* out, const char* set, int boxes, const PathResult& lib, const PathResult& bare,
                    const char* note = "") {
    auto lat = [](const PathResult& r, char* buf, size_t n) {
        if (!r.ok) std::snprintf(buf, n, "%31s", ("ERROR " + r.error).substr(0, 31).c_str());
        else std::snprintf(buf, n, "%9.0f %9.0f %9.0f", r.p50, r.p99, r.max);
    };
    char a[64], b[64];
    lat(lib, a, sizeof a);
    lat(bare, b, sizeof b);
    auto per_pkg = [](const PathResult& r) {
        return r.delivered > 0 ? static_cast<double>(r.switches) / static_cast<double>(r.delivered) : 0;
    };
    std::fprintf(out, "%-4s %5d | %s | %s | %5.2f %5.2f | %8.2f %8.2f %5.2f | %5.2f %5.2f | %5.1f %5.1f | %8.2f | %lld/%lld of %lld/%lld%s\n",
                 set, boxes, a, b, ratio(lib.p50, bare.p50), ratio(lib.p99, bare.p99), lib.cpu_per_pkg_us,
                 bare.cpu_per_pkg_us, ratio(lib.cpu_per_pkg_us, bare.cpu_per_pkg_us), per_pkg(lib), per_pkg(bare),
                 lib.stamp_p50, lib.stamp_p99, lib.sim_late_p99,
                 static_cast<long long>(lib.lost),
                 static_cast<long long>(bare.lost), static_cast<long long>(lib.written),
                 static_cast<long long>(bare.written), note);
    std::fflush(out);
}

double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_ratio_spread(FILE* out, const char* set, int boxes, const std::vector<double>& cpu,
                        const std::vector<double>& p99) {
    if (cpu.empty()) return;
    std::fprintf(out, "%-4s %5d | over %zu rounds, lib/bare CPU median %.2f (%.2f-%.2f), p99 median %.2f (%.2f-%.2f)\n",
                 set, boxes, cpu.size(), median_of(cpu), *std::min_element(cpu.begin(), cpu.end()),
                 *std::max_element(cpu.begin(), cpu.end()), median_of(p99), *std::min_element(p99.begin(), p99.end()),
                 *std::max_element(p99.begin(), p99.end()));
    std::fflush(out);
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string item; std::getline(ss, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

int usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--seconds N] [--boxes 1,4,8,32,64] [--setups pty,hub|none] [--idle-seconds N]\n"
                 "          [--idle-handles N] [--rounds N] [--own-netns] [--busy-cpus] [--side-by-side] [--bare-poll]\n"
                 "          [--bare-touch PAGES] [--bare-vs-bare] [--phase spread|same|start] [--log] [--threads]\n",
                 argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10, idle_seconds = 10, idle_handles = 32, rounds = 1;
    std::vector<int> box_counts{1, 4, 8, 32, 64};
    std::vector<std::string> setups{"pty", "hub"};
    bool own_netns = false, busy_cpus = false, side_by_side = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--seconds" && has_value) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--idle-seconds" && has_value) {
            idle_seconds = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--idle-handles" && has_value) {
            idle_handles = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--boxes" && has_value) {
            box_counts.clear();
            for (const std::string& b : split(argv[++i])) box_counts.push_back(std::max(1, std::atoi(b.c_str())));
        } else if (a == "--setups" && has_value) {
            setups = split(argv[++i]);
            if (setups.size() == 1 && setups[0] == "none") setups.clear();
            for (const std::string& s : setups)
                if (s != "pty" && s != "hub") return usage(argv[0]);
        } else if (a == "--rounds" && has_value) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--own-netns") {
            own_netns = true;
        } else if (a == "--busy-cpus") {
            busy_cpus = true;
        } else if (a == "--side-by-side") {
            side_by_side = true;
        } else if (a == "--bare-vs-bare") {
            g_bare_vs_bare = side_by_side = true;
        } else if (a == "--bare-poll") {
            g_bare_poll = true;
        } else if (a == "--bare-touch" && has_value) {
            g_bare_touch = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--phase" && has_value) {
            if (!kro_sim::stream_phase_parse(argv[++i], &g_phase)) return usage(argv[0]);
        } else if (a == "--threads") {
            g_thread_detail = true;
        } else if (a == "--log") {
            echo_log_lines(true);
        } else {
            return usage(argv[0]);
        }
    }
    if (own_netns && !enter_own_netns()) {
        std::fprintf(stderr, "cannot enter a network namespace of its own (root needed)\n");
        return 1;
    }

    CpuSpinners spinners;
    if (busy_cpus) {
        if (!spinners.start()) {
            std::fprintf(stderr, "the scheduler refused SCHED_IDLE for the spinners\n");
            return 1;
        }
        g_spinner_tids = spinners.tids();
    }

    // The library prints trace lines to standard output; the report goes to
    // the original standard output, the library's lines nowhere.
    std::fflush(stdout);
    FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    if (report == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    kro_sdk_set_print_func(&count_log_line);
    kro_sdk_connect(0, nullptr);  // an unknown box: one log line, so the logger thread exists before any simulator

    std::string bare_note = g_bare_poll ? "; --bare-poll: poll() before each read" : "";
    if (g_bare_touch > 0)
        bare_note += "; --bare-touch: then 3 lines of each of " + std::to_string(g_bare_touch) + " scattered pages";
    std::fprintf(report,
                 "KroSDK latency and CPU against a bare reader: head type 102 (4 ch x 10 samples, 50 packets/s per box),\n"
                 "%d s window after %d ms warm-up per run%s. Latency: simulator's write of a frame -> data callback\n"
                 "(library) or return of the read that brought the frame (bare reader: one thread per box, blocking\n"
                 "reads, nothing else%s)%s. CPU: thread CPU of the reading threads (library: all its threads) / packets.\n"
                 "switches/pk: context switches of the reading threads per packet. Hubs: 32 boxes each, 127.0.0.2, .3, ...\n"
                 "stamp err: library block time_stamp minus the simulator's time of the block's first sample, ms.\n"
                 "Phase %s: where in the 20 ms packet period each box streams, the same for both sides (spread: box i of\n"
                 "N at i * 20 / N ms; same: all at once; start: where its start command put it).\n"
                 "sim late: the simulator's write of a packet minus the time its last sample fell due (in the stamp err too).\n"
                 "Targets: p99 <= 2x; CPU <= 1.3x (1-8 boxes), 1.2x (32, 64) the bare reader's; stamp err p99 <= 1 ms; nothing lost.\n\n",
                 seconds, kWarmupMs, side_by_side ? ", library and bare reader at once, each on boxes of its own, a row per round, "
                                            "the rounds alternating which side goes first"
                 : rounds > 1 ? ", the lowest-CPU run of each side kept (losses: all runs)" : "", bare_note.c_str(),
                 busy_cpus ? ", every CPU kept busy by a SCHED_IDLE spinner" : "", kro_sim::stream_phase_name(g_phase));
    int failures = 0;
    if (!setups.empty()) print_path_header(report);
    for (const std::string& set : setups) {
        for (int boxes : box_counts) {
            if (side_by_side) {
                // A row per round, then the median and range of the rounds' ratios.
                std::vector<double> cpu_ratios, p99_ratios;
                for (int round = 0; round < rounds; ++round) {
                    const bool library_first = round % 2 == 0;
                    const auto run = run_side_by_side(set == "hub", boxes, seconds, library_first);
                    if (!run.first.ok || !run.second.ok || run.first.lost != 0) ++failures;
                    print_path_row(report, set.c_str(), boxes, run.first, run.second,
                                   library_first ? "" : " (bare reader first)");
                    if (run.first.ok && run.second.ok) {
                        cpu_ratios.push_back(ratio(run.first.cpu_per_pkg_us, run.second.cpu_per_pkg_us));
                        p99_ratios.push_back(ratio(run.first.p99, run.second.p99));
                    }
                }
                print_ratio_spread(report, set.c_str(), boxes, cpu_ratios, p99_ratios);
                continue;
            }
            PathResult lib, bare;
            for (int round = 0; round < rounds; ++round) {  // alternating, so that both meet the same load
                lib = keep_best(lib, run_path(set == "hub", boxes, false, seconds));
                bare = keep_best(bare, run_path(set == "hub", boxes, true, seconds));
            }
            if (!lib.ok || !bare.ok || lib.lost != 0) ++failures;
            print_path_row(report, set.c_str(), boxes, lib, bare);
        }
    }
    spinners.stop();  // the idle report counts every thread that was there before its handles
    if (idle_seconds > 0) failures += run_idle_report(report, idle_seconds, idle_handles, g_next_box_index);
    std::fprintf(report, "\nlibrary log lines: %lld\n", static_cast<long long>(log_lines()));
    std::fclose(report);
    return failures == 0 ? 0 : 1;
}
