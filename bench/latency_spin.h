// Spinners that keep every CPU busy at the lowest priority while a benchmark
// runs. On a virtual machine a thread woken on a halted virtual CPU pays for
// the host waking that CPU, a cost that varies several-fold from run to run
// and drowns a few microseconds of real difference. A SCHED_IDLE spinner
// gives way at once to any other thread, so the readers run as before, but
// never on a CPU that has to be woken. Linux only.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace latency_bench {

class CpuSpinners {
public:
    CpuSpinners() = default;
    ~CpuSpinners() { stop(); }
    CpuSpinners(const CpuSpinners&) = delete;
    CpuSpinners& operator=(const CpuSpinners&) = delete;

    // One spinner per online CPU; false if the scheduler refused SCHED_IDLE.
    bool start();
    void stop();
    // Their thread ids, which no CPU count of the benchmark may include.
    std::set<pid_t> tids() const;

private:
    std::atomic<bool> m_run{false};
    std::atomic<int> m_refused{0};
    std::vector<std::thread> m_threads;
    std::vector<std::atomic<pid_t>> m_tids;
};

}  // namespace latency_bench
