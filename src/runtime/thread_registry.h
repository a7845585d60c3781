// A registry of named threads. A caller starts a thread with commit(), keeps
// only the returned id, and later joins it by that id; the registry owns the
// thread object in between.
//
// Operations take the registry's one lock; join() never holds it while it
// waits. Entries of joined threads are dropped, so an id that is no longer
// registered (never registered, or already joined) makes join() return at
// once and get_name() report kUnknownName. A registry destroyed with threads
// still registered detaches them (never std::terminate); a thread holds no
// reference to the registry that started it (unless its task does), so it
// runs on safely.
//
// The process's registry is part of the runtime's process context
// (RuntimeProcess) and is reached through namespace MyThread; tests build a
// registry of their own.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

class ThreadRegistry {
public:
    // Name reported for a thread that is not registered.
    static constexpr const char kUnknownName[] = "null_t";

    struct TaskBase {
        virtual ~TaskBase() = default;
        virtual void run() = 0;
    };

    template <class Fn, class Tuple>
    struct Task final : TaskBase {
        Task(Fn&& fn, Tuple&& args) : fn_(std::move(fn)), args_(std::move(args)) {}
        void run() override { std::apply(std::move(fn_), std::move(args_)); }
        Fn fn_;
        Tuple args_;
    };

    // A task running f(args...) (arguments copied or moved, as with
    // std::thread).
    template <class F, class... Args>
    static std::unique_ptr<TaskBase> make_task(F&& f, Args&&... args) {
        using Fn = std::decay_t<F>;
        using Tuple = std::tuple<std::decay_t<Args>...>;
        return std::make_unique<Task<Fn, Tuple>>(Fn(std::forward<F>(f)), Tuple(std::forward<Args>(args)...));
    }

    ThreadRegistry() = default;
    ~ThreadRegistry() = default;
    ThreadRegistry(const ThreadRegistry&) = delete;
    ThreadRegistry& operator=(const ThreadRegistry&) = delete;

    // Starts a thread running f(args...), registers it under its id and
    // `name`, and returns the id. The thread also carries the name at the
    // operating-system level (cut to 15 characters) for debuggers. An
    // exception leaving f is logged and ends only that thread. Throws
    // std::system_error if no thread can be started.
    template <class F, class... Args>
    std::thread::id commit(const std::string& name, F&& f, Args&&... args) {
        return start(name, make_task(std::forward<F>(f), std::forward<Args>(args)...));
    }

    // Starts the thread running `task` and registers it before it can look
    // itself up.
    std::thread::id start(const std::string& name, std::unique_ptr<TaskBase> task);

    // Registers `th` (moved from) under `tid` with `name`. An earlier entry
    // under the same id is replaced; if its thread was never joined it is
    // detached first, never left to end the process.
    void save(const std::thread::id& tid, const std::string& name, std::thread& th);

    // Waits for the registered thread `tid` to end. An unknown id, a thread
    // already joined, or the calling thread itself returns at once. Several
    // threads may join the same id; all return when the thread has ended.
    void join(const std::thread::id& tid);

    // Name registered for `tid`, or kUnknownName.
    std::string get_name(const std::thread::id& tid);

private:
    struct Entry;
    std::shared_ptr<Entry> save_locked(const std::thread::id& tid, const std::string& name, std::thread& th);

    std::mutex m_lock;
    std::map<std::thread::id, std::shared_ptr<Entry>> m_threads;
};
