/*
 * Thread calls are forwarded to the one registry in RuntimeProcess, while a name kept per thread
 * serves as fallback for threads it does not know.
 */
#include "my_thread.h"

#include "runtime_process.h"
#include "thread_os_name.h"

namespace MyThread {
namespace {

// Each thread has its own copy, so no lock is needed.
thread_local std::string t_self_name;

ThreadRegistry& registry() { return RuntimeProcess::get().threads(); }

}  // namespace

namespace detail {

std::thread::id start(const std::string& name, std::unique_ptr<ThreadRegistry::TaskBase> task) {
    return registry().start(name, std::move(task));
}

}  // namespace detail

void thread_save(const std::thread::id& tid, const std::string& name, std::thread& th) {
    registry().save(tid, name, th);
}

void join(const std::thread::id& tid) { registry().join(tid); }

std::string get_name(const std::thread::id& tid) { return registry().get_name(tid); }

std::string get_cur_name() {
    std::string n = get_name(std::this_thread::get_id());
    // Compared by text, so the registered name wins unless it equals null_str.
    if (n == null_str && !t_self_name.empty()) return t_self_name;
    return n;
}

void name_current_thread(const std::string& name) {
    t_self_name = name;
    set_thread_os_name(name);
}

}  // namespace MyThread
