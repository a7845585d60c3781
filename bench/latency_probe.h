// What bench_latency reads about its own process: the threads (Linux tasks)
// with their names, CPU time and context switches, the resident memory, and
// the steady clock. Linux only (/proc/self).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace latency_bench {

int64_t now_ns();

// Ids of the process's threads now.
std::set<pid_t> task_ids();

struct TaskSample {
    std::string name;
    int64_t cpu_ns = -1;     // -1: the thread was gone
    int64_t switches = -1;   // voluntary + involuntary context switches
    int64_t voluntary = -1;  // voluntary ones: the thread slept and was woken
};

using TaskSnapshot = std::map<pid_t, TaskSample>;

// Every thread now, or only `only` when given.
TaskSnapshot task_snapshot();
TaskSnapshot task_snapshot(const std::set<pid_t>& only);

// Differences between two snapshots of the threads present in both.
struct TaskDelta {
    std::string name;
    double cpu_ms = 0;
    int64_t switches = 0;
    int64_t voluntary = 0;
};
std::map<pid_t, TaskDelta> task_delta(const TaskSnapshot& a, const TaskSnapshot& b);

// Resident memory of the process in KiB (VmRSS).
int64_t rss_kib();

// Value at quantile q (0..1) of v, in microseconds (v holds ns); reorders v.
double quantile_us(std::vector<int64_t>& v, double q);
double max_us(const std::vector<int64_t>& v);

}  // namespace latency_bench
