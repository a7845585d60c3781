// What the runtime keeps for the whole process: the logger and the thread
// registry, the lowest parts of the process-wide state (every layer logs and
// starts threads).
//
// Creation order: 1. the logger, 2. the thread registry (it logs what goes
// wrong with its threads, so the logger comes first). Teardown would be the
// reverse, but the process's context is made on first use (the first log
// line or the first named thread, whichever comes first) and never torn
// down: threads may still log and be joined while the process exits. At exit
// the logger's worker is stopped, after delivering what is queued (see
// AsyncLogger::stop()); the logger itself stays usable, writing directly.
//
// Callers reach the parts through their own functions (the logging functions
// and AsyncLogger::get_ins(), namespace MyThread), which go to this context.
// Tests build a ThreadRegistry or an AsyncLogger of their own instead.
#pragma once
#include "thread_registry.h"
#include "wq_log.h"

class RuntimeProcess {
public:
    // The process's context.
    static RuntimeProcess& get();

    AsyncLogger& logger() { return m_logger; }
    ThreadRegistry& threads() { return m_threads; }

    RuntimeProcess(const RuntimeProcess&) = delete;
    RuntimeProcess& operator=(const RuntimeProcess&) = delete;

private:
    RuntimeProcess() = default;
    ~RuntimeProcess() = default;

    // Declared in creation order.
    AsyncLogger m_logger;
    ThreadRegistry m_threads;
};
