// Asynchronous logging: every diagnostic is one printf-style line with the
// prefix "(<wall-clock ms>) <function>: ", formatted on the caller's stack and
// delivered in order on the logger's thread to the application's print
// function or to standard output.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "KroSDK.h"
#include "log_limiter.h"
#include "wq_time.h"

#if defined(__MINGW32__)
// MinGW builds use its C99 printf (__USE_MINGW_ANSI_STDIO), not the old
// runtime's, so %zu and %lld are checked and formatted the standard way.
#define WQ_PRINTF_LIKE(a, b) __attribute__((format(gnu_printf, a, b)))
#elif defined(__GNUC__)
#define WQ_PRINTF_LIKE(a, b) __attribute__((format(printf, a, b)))
#else
#define WQ_PRINTF_LIKE(a, b)
#endif

// Formats into a 1024-byte buffer; queues at most 1023 characters. Returns the
// (limited) length, or the formatting result when it is 0 or negative. A line
// that starts with the usual prefix "(<ms>) <function>: " counts against the
// rate limit of its place (this format in that function, see LogLimiter);
// one over the limit is formatted but not queued.
int32_t wq_log_out(const char* format, ...) WQ_PRINTF_LIKE(1, 2);

// The same for a line whose function name is known before formatting: the
// rate limit is checked first, so a line over the limit costs no formatting
// and returns 0.
int32_t wq_log_place(const char* func, const char* format, ...) WQ_PRINTF_LIKE(2, 3);

// A trace line of the exported interface, emitted by `func` (its bare
// name). With a print function set it is queued like any log line, with the
// same "(<wall-clock ms>) <func>: " prefix, so the application's output
// stays where the application sent it and every line it receives has one
// form; without one the text alone goes straight to standard output,
// flushed at once. Same length rule (prefix included) and result as
// wq_log_out.
int32_t wq_trace_out(const char* func, const char* format, ...) WQ_PRINTF_LIKE(2, 3);

// Asynchronous logger. Bounded whatever the sink's speed: the queue holds at
// most kQueueMaxLines lines (the oldest are dropped and a line says how
// many), the delivery thread takes at most kBatchMaxLines at once, and at
// process exit it is given kExitWaitMs to deliver what is queued; after that
// the rest is dropped and the process ends without it.
class AsyncLogger {
public:
    static constexpr size_t kQueueMaxLines = 4096;  // about 4 MB of 1023-character lines
    static constexpr size_t kBatchMaxLines = 256;
    static constexpr int64_t kExitWaitMs = 1000;

    // The process's logger (see RuntimeProcess): the logging functions
    // above write to it.
    static AsyncLogger& get_ins();

    // A logger of its own (tests), with its own worker, queue and print
    // function. Destroying it delivers what is queued and joins the worker:
    // its sink must return, and it is never destroyed from its own print
    // function.
    AsyncLogger();
    ~AsyncLogger();
    AsyncLogger(const AsyncLogger&) = delete;
    AsyncLogger& operator=(const AsyncLogger&) = delete;

    // Queues a line (no rate limit).
    void log(const std::string& line);
    // Queues a line of a place: the rate limit of (format, func) decides. An
    // empty func means no place: no limit.
    void log_at(const void* format, std::string_view func, std::string&& line);
    // Whether a line of (format, func) may be queued now; queues the
    // "suppressed" lines of windows that ended. Call log(line) after true.
    bool admit(const void* format, std::string_view func);

    void set_print_func(FuncKroSDKPrint func);
    bool has_print_func();
    // Stops the worker after delivering everything queued, waiting at most
    // kExitWaitMs; a worker still busy then (a sink that does not take its
    // lines) is left behind and its lines are dropped. Later lines are
    // written synchronously, or dropped when the worker was left behind.
    // Called at process exit; safe to call twice.
    void stop();
    // Blocks until every line queued before the call has been delivered.
    void flush();

    // Lines waiting in the queue now, and lines dropped so far because the
    // queue was full.
    size_t queued();
    uint64_t dropped_total();
    // Forgets the rate-limit state of every place (tests start afresh).
    void forget_places();

private:
    void logWorker();
    void deliver(const std::string& line);
    void push_locked(std::string&& line);
    void queue_suppressed_locked(const std::vector<LogLimiter::Suppressed>& ended);

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::condition_variable m_idle_cv;
    std::deque<std::string> m_queue;
    LogLimiter m_limiter;
    uint64_t m_dropped = 0;        // dropped since the last notice
    uint64_t m_dropped_total = 0;
    bool m_isRunning = true;
    bool m_busy = false;
    bool m_worker_done = false;
    std::atomic<bool> m_abandoned{false};  // the worker was left behind at exit
    FuncKroSDKPrint print_func = nullptr;  // read and written under m_mutex
    std::mutex m_out_mutex;                // serialises synchronous writes after stop
    std::thread m_worker;
};

// Line prefix with the emitting function's bare name.
#define WQ_LOG(fmt, ...)                                                                    \
    wq_log_place(__func__, "(%lld) %s: " fmt, static_cast<long long>(get_cur_time_ms_stamp()), __func__, \
                 ##__VA_ARGS__)

// Returning form: logs and returns `ret` when `cond` fails.
#define WQ_ASSERT_RET(cond, ret)                                                          \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            WQ_LOG("file:%s:%d assert(%s, return %s)\n\n", __FILE__, __LINE__, #cond, #ret); \
            return ret;                                                                   \
        }                                                                                 \
    } while (0)

// Reporting form: logs when `cond` fails and continues.
#define WQ_ASSERT_STR(cond, msg)                                                           \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            WQ_LOG("file:%s:%d assert_str(%s, \"%s\")\n\n", __FILE__, __LINE__, #cond, msg); \
        }                                                                                  \
    } while (0)

// Statement form: logs and runs `stmt` (typically releases and throws).
#define WQ_ASSERT_RUN(cond, stmt)                                                         \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            WQ_LOG("file:%s:%d assert(%s, run %s)\n\n", __FILE__, __LINE__, #cond, #stmt); \
            stmt;                                                                         \
        }                                                                                 \
    } while (0)

// Throws `type` with "<file>:<line>:<text>".
#define THROW_(type, text) \
    throw type(std::string(__FILE__) + ":" + std::to_string(__LINE__) + ":" + (text))
