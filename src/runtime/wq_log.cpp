#include "wq_log.h"

#include <cstdarg>
#include <cstdio>

#include "runtime_process.h"
#include "stdout_sink.h"

namespace {

std::string format_line(const char* fmt, ...) WQ_PRINTF_LIKE(1, 2);
std::string format_line(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1);
}

// The function name of a line that starts with "(<digits>) <name>: ";
// empty when the line has no such prefix.
std::string_view prefix_name(const char* line, size_t len) {
    size_t i = 0;
    if (len < 2 || line[0] != '(') return {};
    for (i = 1; i < len && line[i] >= '0' && line[i] <= '9'; ++i) {
    }
    if (i == 1 || i + 1 >= len || line[i] != ')' || line[i + 1] != ' ') return {};
    const size_t start = i + 2;
    for (size_t j = start; j + 1 < len; ++j) {
        if (line[j] == ':' && line[j + 1] == ' ') return std::string_view(line + start, j - start);
        if (line[j] == '\n') break;
    }
    return {};
}

}  // namespace

AsyncLogger& AsyncLogger::get_ins() { return RuntimeProcess::get().logger(); }

AsyncLogger::AsyncLogger() { m_worker = std::thread([this] { logWorker(); }); }

AsyncLogger::~AsyncLogger() {
    std::unique_lock<std::mutex> lk(m_mutex);
    m_isRunning = false;
    m_cv.notify_all();
    m_idle_cv.notify_all();
    // Also waits for a worker that stop() left behind or that stop() from
    // the print function detached: it uses this object until it is done.
    m_idle_cv.wait(lk, [this] { return m_worker_done; });
    lk.unlock();
    if (m_worker.joinable()) m_worker.join();
}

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
        stdout_write(line.data(), line.size());
    }
}

void AsyncLogger::push_locked(std::string&& line) {
    if (m_queue.size() >= kQueueMaxLines) {
        // The sink is slower than the producers: the oldest line goes, and
        // the worker says how many went before the next line it delivers.
        m_queue.pop_front();
        ++m_dropped;
        ++m_dropped_total;
    }
    m_queue.push_back(std::move(line));
}

void AsyncLogger::queue_suppressed_locked(const std::vector<LogLimiter::Suppressed>& ended) {
    for (const auto& s : ended) {
        push_locked(format_line("(%lld) %s: %llu similar lines suppressed\n",
                                static_cast<long long>(get_cur_time_ms_stamp()), s.func.c_str(),
                                static_cast<unsigned long long>(s.count)));
    }
}

bool AsyncLogger::admit(const void* format, std::string_view func) {
    if (func.empty()) return true;  // not a line of a known place
    std::vector<LogLimiter::Suppressed> ended;
    bool pass;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        const auto verdict = m_limiter.admit(format, func, get_cur_time_ms(), ended);
        pass = verdict == LogLimiter::Verdict::pass;
        if (!ended.empty()) queue_suppressed_locked(ended);
        // A window with lines left out needs the worker to report it when
        // it ends, even if nothing else is logged by then.
        if (ended.empty() && verdict != LogLimiter::Verdict::first_suppressed) return pass;
    }
    m_cv.notify_one();
    return pass;
}

void AsyncLogger::log(const std::string& line) {
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        if (m_isRunning) {
            push_locked(std::string(line));
            m_cv.notify_one();
            return;
        }
    }
    if (m_abandoned.load()) return;  // the sink does not take lines any more
    deliver(line);
}

void AsyncLogger::log_at(const void* format, std::string_view func, std::string&& line) {
    if (!admit(format, func)) return;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        if (m_isRunning) {
            push_locked(std::move(line));
            m_cv.notify_one();
            return;
        }
    }
    if (m_abandoned.load()) return;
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
    std::vector<LogLimiter::Suppressed> ended;
    std::vector<std::string> batch;
    for (;;) {
        ended.clear();
        m_limiter.take_ended(get_cur_time_ms(), ended);
        if (!ended.empty()) queue_suppressed_locked(ended);
        if (m_queue.empty()) {
            if (!m_isRunning) break;  // stopping and drained
            const int64_t next = m_limiter.next_end_ms();
            if (next < 0) {
                m_cv.wait(lk);
            } else {
                const int64_t wait = next - get_cur_time_ms();
                if (wait > 0) m_cv.wait_for(lk, std::chrono::milliseconds(wait));
            }
            continue;
        }
        batch.clear();
        if (m_dropped > 0) {
            batch.push_back(format_line("(%lld) %s: %llu log lines dropped, the output is too slow\n",
                                        static_cast<long long>(get_cur_time_ms_stamp()), "logWorker",
                                        static_cast<unsigned long long>(m_dropped)));
            m_dropped = 0;
        }
        while (!m_queue.empty() && batch.size() < kBatchMaxLines) {
            batch.push_back(std::move(m_queue.front()));
            m_queue.pop_front();
        }
        m_busy = true;
        // Deliver without the queue lock: a print function may log or call
        // into the SDK without deadlocking.
        lk.unlock();
        for (const auto& line : batch) {
            if (m_abandoned.load()) break;
            deliver(line);
        }
        lk.lock();
        m_busy = false;
        m_idle_cv.notify_all();
        if (m_abandoned.load()) break;
    }
    m_worker_done = true;
    m_idle_cv.notify_all();
}

void AsyncLogger::flush() {
    std::unique_lock<std::mutex> lk(m_mutex);
    if (m_worker.get_id() == std::this_thread::get_id()) return;  // called from the print function
    m_idle_cv.wait(lk, [this] { return (m_queue.empty() && !m_busy) || !m_isRunning; });
}

void AsyncLogger::stop() {
    std::unique_lock<std::mutex> lk(m_mutex);
    if (!m_isRunning) return;
    m_isRunning = false;
    m_cv.notify_all();
    m_idle_cv.notify_all();
    if (!m_worker.joinable()) return;
    if (m_worker.get_id() == std::this_thread::get_id()) {
        m_worker.detach();  // stopped from inside the print function
        return;
    }
    const bool done = m_idle_cv.wait_for(lk, std::chrono::milliseconds(kExitWaitMs), [this] { return m_worker_done; });
    if (!done) {
        // The sink has not taken the queue in time (stdout nobody reads, a
        // print function that blocks): exit does not wait for it. The worker
        // keeps the never-destroyed logger and ends with the process.
        m_abandoned = true;
        m_dropped_total += m_queue.size();
        m_queue.clear();
        lk.unlock();
        m_worker.detach();
        return;
    }
    lk.unlock();
    m_worker.join();
}

size_t AsyncLogger::queued() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_queue.size();
}

uint64_t AsyncLogger::dropped_total() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_dropped_total;
}

void AsyncLogger::forget_places() {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_limiter.clear();
}

namespace {

// One log line formatted into `buf`, cut at its last byte; the length kept,
// or what vsnprintf returned when it failed or the line is empty.
int format_log_line(char (&buf)[1024], const char* format, va_list ap) {
    const int n = vsnprintf(buf, sizeof(buf), format, ap);
    return n > 1023 ? 1023 : n;
}

}  // namespace

int32_t wq_trace_out(const char* func, const char* format, ...) {
    AsyncLogger& logger = AsyncLogger::get_ins();
    const bool to_print_func = logger.has_print_func();
    char buf[1024];
    int at = 0;
    if (to_print_func) {
        at = std::snprintf(buf, sizeof(buf), "(%lld) %s: ", static_cast<long long>(get_cur_time_ms_stamp()),
                           func != nullptr ? func : "");
        if (at < 0) return at;
        if (at > 1023) at = 1023;
    }
    va_list ap;
    va_start(ap, format);
    const int t = vsnprintf(buf + at, sizeof(buf) - static_cast<size_t>(at), format, ap);
    va_end(ap);
    if (t <= 0) return t;
    const int n = at + t > 1023 ? 1023 : at + t;
    if (to_print_func) {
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
    const int n = format_log_line(buf, format, ap);
    va_end(ap);
    if (n <= 0) return n;
    const std::string_view func = prefix_name(buf, static_cast<size_t>(n));
    AsyncLogger::get_ins().log_at(format, func, std::string(buf, static_cast<size_t>(n)));
    return n;
}

int32_t wq_log_place(const char* func, const char* format, ...) {
    AsyncLogger& logger = AsyncLogger::get_ins();
    if (!logger.admit(format, func != nullptr ? std::string_view(func) : std::string_view())) return 0;
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    const int n = format_log_line(buf, format, ap);
    va_end(ap);
    if (n <= 0) return n;
    logger.log(std::string(buf, static_cast<size_t>(n)));
    return n;
}
