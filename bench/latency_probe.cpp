/*
 * Samples the process's own threads and memory from /proc/self and the kernel's CPU clocks. A
 * snapshot maps thread ids to running totals, and task_delta subtracts two snapshots to get the
 * use in between. Values that cannot be read stay at -1, which the subtraction checks before using
 * them. The quantile and maximum helpers turn nanosecond samples into microseconds.
 */
#include "latency_probe.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace latency_bench {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::set<pid_t> task_ids() {
    std::set<pid_t> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atoi(e->d_name)));
        closedir(d);
    }
    return out;
}

namespace {

std::string task_path(pid_t tid, const char* file) {
    return "/proc/self/task/" + std::to_string(tid) + "/" + file;
}

// CPU time of one thread in ns: the kernel's per-thread CPU clock addressed
// by thread id (as pthread_getcpuclockid builds it), with schedstat as the
// fallback. -1 when the thread is gone.
int64_t thread_cpu_ns(pid_t tid) {
    // The clock id holds the inverted thread id above three flag bits; 6 selects the per-thread
    // scheduler clock. Thread id 1 gives (-2 * 8) | 6 = -10.
    const clockid_t cid = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec ts{};
    if (clock_gettime(cid, &ts) == 0) return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    // The first field of schedstat is the time spent on the CPU in ns.
    std::ifstream f(task_path(tid, "schedstat"));
    long long ns = -1;
    if (f >> ns) return ns;
    return -1;
}

TaskSample sample(pid_t tid) {
    TaskSample s;
    s.cpu_ns = thread_cpu_ns(tid);
    std::ifstream status(task_path(tid, "status"));
    std::string line;
    int64_t vol = -1, invol = -1;
    while (std::getline(status, line)) {
        if (line.rfind("Name:", 0) == 0) {
            s.name = line.substr(5);
            s.name.erase(0, s.name.find_first_not_of(" \t"));
        } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            // 24 and 27 are the lengths of the two labels. The match is tied to the line start, so
            // the nonvoluntary line cannot be taken for this one.
            vol = std::atoll(line.c_str() + 24);
        } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            invol = std::atoll(line.c_str() + 27);
        }
    }
    // Both counts are stored or neither, so switches >= 0 also vouches for voluntary.
    if (vol >= 0 && invol >= 0) {
        s.voluntary = vol;
        s.switches = vol + invol;
    }
    return s;
}

}  // namespace

TaskSnapshot task_snapshot() { return task_snapshot(task_ids()); }

TaskSnapshot task_snapshot(const std::set<pid_t>& only) {
    TaskSnapshot out;
    for (pid_t t : only) out[t] = sample(t);
    return out;
}

std::map<pid_t, TaskDelta> task_delta(const TaskSnapshot& a, const TaskSnapshot& b) {
    std::map<pid_t, TaskDelta> out;
    for (const auto& kv : b) {
        auto it = a.find(kv.first);
        // A thread that started or ended between the snapshots has no usable pair of totals, and
        // its CPU time is left out.
        if (it == a.end() || it->second.cpu_ns < 0 || kv.second.cpu_ns < 0) continue;
        TaskDelta d;
        d.name = kv.second.name;
        d.cpu_ms = static_cast<double>(kv.second.cpu_ns - it->second.cpu_ns) / 1e6;
        if (kv.second.switches >= 0 && it->second.switches >= 0) {
            d.switches = kv.second.switches - it->second.switches;
            d.voluntary = kv.second.voluntary - it->second.voluntary;
        }
        out[kv.first] = d;
    }
    return out;
}

int64_t rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
    return -1;
}

double quantile_us(std::vector<int64_t>& v, double q) {
    if (v.empty()) return 0;
    // Rounds to the nearest rank: with 5 values and q = 0.5, 0.5 * 4 + 0.5 = 2.5 is cut to index
    // 2, the middle one.
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

double max_us(const std::vector<int64_t>& v) {
    return v.empty() ? 0 : static_cast<double>(*std::max_element(v.begin(), v.end())) / 1000.0;
}

}  // namespace latency_bench
