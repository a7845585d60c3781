// Asynchronous logging: every diagnostic is one printf-style line with the
// prefix "(<wall-clock ms>) <function>: ", formatted on the caller's stack and
// delivered in order on the logger's thread to the application's print
// function or to standard output.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "KroSDK.h"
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
// (limited) length, or the formatting result when it is 0 or negative.
int32_t wq_log_out(const char* format, ...) WQ_PRINTF_LIKE(1, 2);

// A trace line of the exported interface (no prefix). With a print function
// set it is queued like any log line, so the application's output stays
// where the application sent it; without one it goes straight to standard
// output, flushed at once. Same length rule and result as wq_log_out.
int32_t wq_trace_out(const char* format, ...) WQ_PRINTF_LIKE(1, 2);

class AsyncLogger {
public:
    static AsyncLogger& get_ins();

    void log(const std::string& line);
    void set_print_func(FuncKroSDKPrint func);
    bool has_print_func();
    // Stops the worker after delivering everything queued. Later lines are
    // written synchronously. Called at process exit; safe to call twice.
    void stop();
    // Blocks until every line queued before the call has been delivered.
    void flush();

private:
    AsyncLogger();
    void logWorker();
    void deliver(const std::string& line);

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::condition_variable m_idle_cv;
    std::deque<std::string> m_queue;
    bool m_isRunning = true;
    bool m_busy = false;
    FuncKroSDKPrint print_func = nullptr;  // read and written under m_mutex
    std::mutex m_out_mutex;                // serialises synchronous writes after stop
    std::thread m_worker;
};

// Line prefix with the emitting function's bare name.
#define WQ_LOG(fmt, ...) \
    wq_log_out("(%lld) %s: " fmt, static_cast<long long>(get_cur_time_ms_stamp()), __func__, ##__VA_ARGS__)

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
