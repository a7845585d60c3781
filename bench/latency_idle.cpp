/*
 * Measures what connected but idle handles cost, once for one handle and once for the requested
 * number, and prints a row for each run. A run starts simulated pty boxes, connects to them,
 * compares two thread snapshots around a sleep and then starts acquisition to read the memory of
 * streaming handles. Threads are told apart by when they appeared, so the order of the thread
 * listings must stay as it is. The log counter and the echo switch are atomics, independent of the
 * runs.
 */
#include "latency_idle.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "latency_probe.h"
#include "latency_setup.h"

namespace latency_bench {

namespace {

std::atomic<int64_t> g_log_lines{0};
std::atomic<bool> g_echo_log{false};

// ok stays false until the last step of run_idle, so an early return counts as a failure and error
// holds its reason.
struct IdleResult {
    bool ok = false;
    std::string error;
    int handles = 0;
    double seconds = 0;
    double worker_cpu_ms = 0;
    int64_t worker_wakeups = 0;  // voluntary context switches
    double other_cpu_ms = 0;     // the library's process-wide threads (logger, hub listener)
    int64_t other_wakeups = 0;
    int64_t rss_before_kib = 0, rss_connected_kib = 0, rss_acquiring_kib = 0;
};

IdleResult run_idle(int handles, int seconds, int& next_box_index) {
    IdleResult r;
    r.handles = handles;
    const pid_t main_tid = static_cast<pid_t>(gettid());
    // Listed before the simulator exists: threads that show up between this listing and
    // before_connect belong to the simulator and end up in neither group below.
    const std::set<pid_t> before_sim = task_ids();
    SimSetup sim(false, handles, next_box_index, true);
    next_box_index += handles;
    const std::set<pid_t> before_connect = task_ids();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.rss_before_kib = rss_kib();

    LibraryReaders library(sim);
    r.error = library.connect();
    if (!r.error.empty()) return r;
    std::set<pid_t> workers;  // threads the connects made
    for (pid_t t : task_ids())
        if (!before_connect.count(t)) workers.insert(t);
    std::set<pid_t> others;  // the library's threads from before: logger, hub listener
    for (pid_t t : before_sim)
        if (t != main_tid) others.insert(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the connect handshakes settle
    r.rss_connected_kib = rss_kib();

    // Both snapshots lie just outside the two clock readings, so the time taken to read /proc is
    // not part of r.seconds.
    const TaskSnapshot s0 = task_snapshot();
    const int64_t t0 = now_ns();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const int64_t t1 = now_ns();
    const TaskSnapshot s1 = task_snapshot();
    r.seconds = static_cast<double>(t1 - t0) / 1e9;
    // The main thread and the simulator's threads match neither set and are dropped here.
    for (const auto& kv : task_delta(s0, s1)) {
        if (workers.count(kv.first)) {
            r.worker_cpu_ms += kv.second.cpu_ms;
            r.worker_wakeups += kv.second.voluntary;
        } else if (others.count(kv.first)) {
            r.other_cpu_ms += kv.second.cpu_ms;
            r.other_wakeups += kv.second.voluntary;
        }
    }

    // Started after the idle window has been evaluated, so streaming adds nothing to the idle
    // figures; the pause lets buffers fill before the last memory reading.
    r.error = library.start_acquisition();
    if (!r.error.empty()) return r;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    r.rss_acquiring_kib = rss_kib();
    library.stop();
    r.ok = true;
    return r;
}

}  // namespace

void count_log_line(const char* text, size_t len) {
    g_log_lines.fetch_add(1, std::memory_order_relaxed);
    if (g_echo_log.load(std::memory_order_relaxed)) std::fwrite(text, 1, len, stderr);
}
void echo_log_lines(bool on) { g_echo_log = on; }
int64_t log_lines() { return g_log_lines.load(); }

int run_idle_report(FILE* out, int seconds, int handles, int& next_box_index) {
    std::fprintf(out,
                 "\nIdle connected handles (pty boxes, no acquisition), %d s window. Targets: one handle <= 25\n"
                 "wake-ups/s and <= 0.05%% of a core; %d handles <= 1.5%% of a core.\n"
                 "%7s | %13s %13s | %12s %12s | %s\n",
                 seconds, handles, "handles", "wake-ups/s", "per handle", "% of a core", "per handle",
                 "library's other threads (logger, hub listener)");
    int failures = 0;
    IdleResult last;
    // A failed run is reported and the loop goes on; next_box_index has moved on, so the second
    // run gets fresh box identities.
    for (int n : {1, handles}) {
        const IdleResult r = run_idle(n, seconds, next_box_index);
        if (!r.ok) {
            std::fprintf(out, "%7d | ERROR: %s\n", n, r.error.c_str());
            ++failures;
            continue;
        }
        const double wps = static_cast<double>(r.worker_wakeups) / r.seconds;
        // For example, 5 ms of CPU in a 10 s window is 5 / (10 * 10) = 0.05 % of a core.
        const double core = r.worker_cpu_ms / (r.seconds * 10.0);  // ms per s -> % of a core
        std::fprintf(out, "%7d | %13.1f %13.1f | %11.4f%% %11.4f%% | %.1f wake-ups/s, %.4f%% of a core\n", n, wps,
                     wps / n, core, core / n, static_cast<double>(r.other_wakeups) / r.seconds,
                     r.other_cpu_ms / (r.seconds * 10.0));
        std::fflush(out);
        // Holds the latest successful run, so the memory lines describe the single handle if the
        // larger run failed.
        last = r;
    }
    if (last.ok) {
        const double n = last.handles;
        std::fprintf(out,
                     "resident memory (%d handles): %.0f KiB per connected handle, %.0f KiB per acquiring handle\n"
                     "(process RSS growth from before the connects, divided by the handle count; includes the\n"
                     "simulator's buffers while streaming)\n",
                     last.handles, static_cast<double>(last.rss_connected_kib - last.rss_before_kib) / n,
                     static_cast<double>(last.rss_acquiring_kib - last.rss_before_kib) / n);
    }
    return failures;
}

}  // namespace latency_bench
