// The process's registry of named threads (a ThreadRegistry, see
// thread_registry.h, held by the runtime's process context RuntimeProcess).
// A caller starts a thread with commit(), keeps only the returned id, and
// later joins it by that id; the registry owns the thread object in between.
//
// Registry operations take one internal lock; join() never holds it while it
// waits. Entries of joined threads are dropped, so an id that is no longer
// registered (never registered, or already joined) makes join() return at
// once and get_name() report null_str. The registry lives for the whole
// process (it is never destroyed), so threads may use it during exit.
#pragma once
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "thread_registry.h"

namespace MyThread {

// Name reported for a thread that is not registered.
inline constexpr const char (&null_str)[sizeof(ThreadRegistry::kUnknownName)] = ThreadRegistry::kUnknownName;

namespace detail {
// Starts the thread in the process's registry and registers it before it can
// look itself up.
std::thread::id start(const std::string& name, std::unique_ptr<ThreadRegistry::TaskBase> task);
}  // namespace detail

// Starts a thread running f(args...) (arguments are copied or moved, as with
// std::thread), registers it under its id and `name`, and returns the id.
// The thread also carries the name at the operating-system level (cut to 15
// characters) for debuggers. An exception leaving f is logged and ends only
// that thread. Throws std::system_error if no thread can be started.
template <class F, class... Args>
std::thread::id commit(const std::string& name, F&& f, Args&&... args) {
    return detail::start(name, ThreadRegistry::make_task(std::forward<F>(f), std::forward<Args>(args)...));
}

// Registers `th` (moved from) under `tid` with `name`. An earlier entry under
// the same id is replaced; if its thread was never joined it is detached
// first, never left to end the process.
void thread_save(const std::thread::id& tid, const std::string& name, std::thread& th);

// Waits for the registered thread `tid` to end. An unknown id, a thread
// already joined, or the calling thread itself returns at once. Several
// threads may join the same id; all return when the thread has ended.
void join(const std::thread::id& tid);

// Name registered for `tid`, or null_str.
std::string get_name(const std::thread::id& tid);

// Name of the calling thread: its registered name, else a name it gave
// itself with name_current_thread(), else null_str.
std::string get_cur_name();

// Lets any thread (also one not started here) name itself for debugging: the
// name shows in get_cur_name() and at the operating-system level.
void name_current_thread(const std::string& name);

}  // namespace MyThread
