#include "thread_registry.h"

#include <exception>
#include <system_error>

#include "thread_os_name.h"
#include "wq_log.h"

struct ThreadRegistry::Entry {
    std::thread th;
    std::string name;
    // Joining or detaching happens exactly once, outside the registry lock;
    // concurrent joiners wait here until the first one has finished.
    std::once_flag done;

    ~Entry() {
        if (th.joinable()) th.detach();  // never std::terminate
    }
};

namespace {

// An entry that was replaced: its thread, if never joined, is detached (after
// any join already in progress has finished).
template <class EntryPtr>
void release_replaced(const EntryPtr& old) {
    if (!old) return;
    std::call_once(old->done, [&] {
        if (old->th.joinable()) {
            WQ_LOG("thread %s replaced before it was joined; detached\n\n", old->name.c_str());
            old->th.detach();
        }
    });
}

}  // namespace

// Replaces the entry under tid; returns the old one, to be released by the
// caller after unlocking.
std::shared_ptr<ThreadRegistry::Entry> ThreadRegistry::save_locked(const std::thread::id& tid,
                                                                   const std::string& name, std::thread& th) {
    auto e = std::make_shared<Entry>();
    e->th = std::move(th);
    e->name = name;
    std::shared_ptr<Entry> old;
    auto it = m_threads.find(tid);
    if (it != m_threads.end()) {
        old = std::move(it->second);
        it->second = std::move(e);
    } else {
        m_threads.emplace(tid, std::move(e));
    }
    return old;
}

std::thread::id ThreadRegistry::start(const std::string& name, std::unique_ptr<TaskBase> task) {
    std::shared_ptr<Entry> old;
    std::thread::id id;
    {
        // Held while the thread starts, so the new thread sees itself
        // registered as soon as it looks.
        std::lock_guard<std::mutex> lk(m_lock);
        std::thread th([name, t = std::move(task)]() mutable {
            set_thread_os_name(name);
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
        old = save_locked(id, name, th);
    }
    release_replaced(old);
    return id;
}

void ThreadRegistry::save(const std::thread::id& tid, const std::string& name, std::thread& th) {
    std::shared_ptr<Entry> old;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        old = save_locked(tid, name, th);
    }
    release_replaced(old);
}

void ThreadRegistry::join(const std::thread::id& tid) {
    std::shared_ptr<Entry> e;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        auto it = m_threads.find(tid);
        if (it == m_threads.end()) return;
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
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_threads.find(tid);
    if (it != m_threads.end() && it->second == e) m_threads.erase(it);
}

std::string ThreadRegistry::get_name(const std::thread::id& tid) {
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_threads.find(tid);
    return it == m_threads.end() ? std::string(kUnknownName) : it->second->name;
}
