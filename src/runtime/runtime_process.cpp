#include "runtime_process.h"

#include "process_exit.h"

namespace {

// Stops the process's logger during static destruction. The logger object
// itself is never destroyed, so a line logged by a later destructor is still
// safe (it is written synchronously instead of queued), and so is a worker
// left behind inside a sink that does not return.
// Where process exit has already ended the worker (Windows), stopping it
// would wait for a thread that is gone, or lock a mutex it may have held:
// the exit would hang. There is nothing left to stop then.
struct LoggerShutdown {
    ~LoggerShutdown() {
        if (process_threads_already_ended()) return;
        RuntimeProcess::get().logger().stop();
    }
};

}  // namespace

RuntimeProcess& RuntimeProcess::get() {
    // Never destroyed: threads still running at exit may log and be joined.
    static RuntimeProcess* process = new RuntimeProcess();
    static LoggerShutdown shutdown;
    return *process;
}
