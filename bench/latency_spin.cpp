/*
 * Runs one busy-looping SCHED_IDLE thread per online CPU; start returns only once each thread has
 * stored its id, so tids is complete from then on, and stop clears the run flag and joins them.
 */
#include "latency_spin.h"

#include <sched.h>
#include <unistd.h>

namespace latency_bench {

bool CpuSpinners::start() {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    const size_t n = cpus > 0 ? static_cast<size_t>(cpus) : 1;
    m_tids = std::vector<std::atomic<pid_t>>(n);
    m_run = true;
    for (size_t i = 0; i < n; ++i) {
        m_threads.emplace_back([this, i] {
            sched_param param{};
            if (sched_setscheduler(0, SCHED_IDLE, &param) != 0) {
                // Counted before the id is stored: start waits for the ids and then reads
                // m_refused, so it sees each refusal.
                ++m_refused;
                m_tids[i] = static_cast<pid_t>(gettid());
                return;
            }
            m_tids[i] = static_cast<pid_t>(gettid());
            while (m_run.load(std::memory_order_relaxed)) {
            }
        });
    }
    for (auto& t : m_tids)
        while (t.load() == 0) std::this_thread::yield();
    return m_refused.load() == 0;
}

void CpuSpinners::stop() {
    m_run = false;
    for (auto& t : m_threads) t.join();
    m_threads.clear();
}

std::set<pid_t> CpuSpinners::tids() const {
    std::set<pid_t> out;
    for (const auto& t : m_tids) out.insert(t.load());
    return out;
}

}  // namespace latency_bench
