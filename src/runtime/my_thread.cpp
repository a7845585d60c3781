#include "my_thread.h"

#include <exception>
#include <map>
#include <mutex>
#include <system_error>

#include "thread_os_name.h"
#include "wq_log.h"

namespace MyThread {
namespace {

struct Entry {
    std::thread th;
    std::string name;
    // Joining or detaching happens exactly once, outside the registry lock;
    // concurrent joiners wait here until the first one has finished.
    std::once_flag done;

    ~Entry() {
        if (th.joinable()) th.detach();  // never std::terminate
    }
};

struct Registry {
    std::mutex mu;
    std::map<std::thread::id, std::shared_ptr<Entry>> thread_map;
};

Registry& registry() {
    // Never destroyed: threads still running at exit may use it.
    static Registry* r = new Registry();
    return *r;
}

thread_local std::string t_self_name;

void set_os_name(const std::string& name) { set_thread_os_name(name); }

// Replaces the entry under tid; returns the old one, to be released by the
// caller after unlocking.
std::shared_ptr<Entry> save_locked(Registry& r, const std::thread::id& tid, const std::string& name,
                                   std::thread& th) {
    auto e = std::make_shared<Entry>();
    e->th = std::move(th);
    e->name = name;
    std::shared_ptr<Entry> old;
    auto it = r.thread_map.find(tid);
    if (it != r.thread_map.end()) {
        old = std::move(it->second);
        it->second = std::move(e);
    } else {
        r.thread_map.emplace(tid, std::move(e));
    }
    return old;
}

// An entry that was replaced: its thread, if never joined, is detached (after
// any join already in progress has finished).
void release_replaced(const std::shared_ptr<Entry>& old) {
    if (!old) return;
    std::call_once(old->done, [&] {
        if (old->th.joinable()) {
            WQ_LOG("thread %s replaced before it was joined; detached\n\n", old->name.c_str());
            old->th.detach();
        }
    });
}

}  // namespace

namespace detail {

std::thread::id start(const std::string& name, std::unique_ptr<TaskBase> task) {
    Registry& r = registry();
    std::shared_ptr<Entry> old;
    std::thread::id id;
    {
        // Held while the thread starts, so the new thread sees itself
        // registered as soon as it looks.
        std::lock_guard<std::mutex> lk(r.mu);
        std::thread th([name, t = std::move(task)]() mutable {
            set_os_name(name);
            try {
                t->run();
            } catch (const std::exception& e) {
                wq_log_out("(%lld) %s: thread %s ended by %s\n\n",
                           static_cast<long long>(get_cur_time_ms_stamp()), "MyThread", name.c_str(),
                           e.what());
            } catch (...) {
                wq_log_out("(%lld) %s: thread %s ended by unknown error\n\n",
                           static_cast<long long>(get_cur_time_ms_stamp()), "MyThread", name.c_str());
            }
            t.reset();  // release the task's captures on this thread
        });
        id = th.get_id();
        old = save_locked(r, id, name, th);
    }
    release_replaced(old);
    return id;
}

}  // namespace detail

void thread_save(const std::thread::id& tid, const std::string& name, std::thread& th) {
    Registry& r = registry();
    std::shared_ptr<Entry> old;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        old = save_locked(r, tid, name, th);
    }
    release_replaced(old);
}

void join(const std::thread::id& tid) {
    Registry& r = registry();
    std::shared_ptr<Entry> e;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        auto it = r.thread_map.find(tid);
        if (it == r.thread_map.end()) return;
        e = it->second;
    }
    if (tid == std::this_thread::get_id()) {
        WQ_LOG("thread %s cannot join itself\n\n", e->name.c_str());
        return;
    }
    std::call_once(e->done, [&] {
        if (!e->th.joinable()) return;
        try {
            e->th.join();
        } catch (const std::system_error& ex) {
            WQ_LOG("join %s: %s\n\n", e->name.c_str(), ex.what());
        }
    });
    std::lock_guard<std::mutex> lk(r.mu);
    auto it = r.thread_map.find(tid);
    if (it != r.thread_map.end() && it->second == e) r.thread_map.erase(it);
}

std::string get_name(const std::thread::id& tid) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    auto it = r.thread_map.find(tid);
    return it == r.thread_map.end() ? std::string(null_str) : it->second->name;
}

std::string get_cur_name() {
    std::string n = get_name(std::this_thread::get_id());
    if (n == null_str && !t_self_name.empty()) return t_self_name;
    return n;
}

void name_current_thread(const std::string& name) {
    t_self_name = name;
    set_os_name(name);
}

}  // namespace MyThread
