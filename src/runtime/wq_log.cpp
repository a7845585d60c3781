#include "wq_log.h"

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <vector>

namespace {

// Stops the logger during static destruction. The logger object itself is
// never destroyed, so a line logged by a later destructor is still safe: it is
// written synchronously instead of queued.
struct LoggerShutdown {
    ~LoggerShutdown() { AsyncLogger::get_ins().stop(); }
};

}  // namespace

AsyncLogger& AsyncLogger::get_ins() {
    static AsyncLogger* ins = new AsyncLogger();
    static LoggerShutdown shutdown;
    return *ins;
}

AsyncLogger::AsyncLogger() { m_worker = std::thread([this] { logWorker(); }); }

void AsyncLogger::deliver(const std::string& line) {
    FuncKroSDKPrint func;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        func = print_func;
    }
    if (func) {
        func(line.c_str(), line.size());
    } else {
        std::lock_guard<std::mutex> lk(m_out_mutex);
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
}

void AsyncLogger::log(const std::string& line) {
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        if (m_isRunning) {
            m_queue.push_back(line);
            m_cv.notify_one();
            return;
        }
    }
    deliver(line);
}

void AsyncLogger::set_print_func(FuncKroSDKPrint func) {
    std::lock_guard<std::mutex> lk(m_mutex);
    print_func = func;
}

bool AsyncLogger::has_print_func() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return print_func != nullptr;
}

void AsyncLogger::logWorker() {
    std::unique_lock<std::mutex> lk(m_mutex);
    for (;;) {
        m_cv.wait(lk, [this] { return !m_queue.empty() || !m_isRunning; });
        if (m_queue.empty()) break;  // stopping and drained
        std::deque<std::string> batch;
        batch.swap(m_queue);
        m_busy = true;
        // Deliver without the queue lock: a print function may log or call
        // into the SDK without deadlocking.
        lk.unlock();
        for (const auto& line : batch) deliver(line);
        {
            std::lock_guard<std::mutex> out(m_out_mutex);
            std::cout.flush();
        }
        lk.lock();
        m_busy = false;
        m_idle_cv.notify_all();
    }
}

void AsyncLogger::flush() {
    std::unique_lock<std::mutex> lk(m_mutex);
    if (m_worker.get_id() == std::this_thread::get_id()) return;  // called from the print function
    m_idle_cv.wait(lk, [this] { return (m_queue.empty() && !m_busy) || !m_isRunning; });
}

void AsyncLogger::stop() {
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        if (!m_isRunning) return;
        m_isRunning = false;
    }
    m_cv.notify_all();
    m_idle_cv.notify_all();
    if (m_worker.joinable()) {
        if (m_worker.get_id() == std::this_thread::get_id())
            m_worker.detach();
        else
            m_worker.join();
    }
    std::cout.flush();
}

int32_t wq_trace_out(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    if (n <= 0) return n;
    if (n > 1023) n = 1023;
    AsyncLogger& logger = AsyncLogger::get_ins();
    if (logger.has_print_func()) {
        logger.log(std::string(buf, static_cast<size_t>(n)));
    } else {
        std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
        std::fflush(stdout);
    }
    return n;
}

int32_t wq_log_out(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    if (n <= 0) return n;
    if (n > 1023) n = 1023;
    AsyncLogger::get_ins().log(std::string(buf, static_cast<size_t>(n)));
    return n;
}
