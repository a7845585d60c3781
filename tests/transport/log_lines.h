// Collects the log lines emitted while an instance is alive.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "wq_log.h"

// The print function handed to the logger has no instance to refer to, so the lines live in
// statics shared by all instances. Keep one alive at a time: each destructor removes the sink.
class LogLines {
public:
    LogLines() {
        // Lines still queued go to the previous print function and not into this collection.
        AsyncLogger::get_ins().flush();
        clear();
        AsyncLogger::get_ins().set_print_func(&LogLines::sink);
    }
    ~LogLines() {
        // Pending lines must reach the sink before it is removed.
        AsyncLogger::get_ins().flush();
        AsyncLogger::get_ins().set_print_func(nullptr);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // Every line so far with its "(<stamp>) " prefix removed.
    std::vector<std::string> bodies() {
        // Flushed before locking: sink() takes the same mutex, so flushing under the lock could
        // deadlock.
        AsyncLogger::get_ins().flush();
        std::lock_guard<std::mutex> lk(mu());
        std::vector<std::string> out;
        for (const auto& l : store()) {
            size_t p = l.find(") ");
            // "(12) ab" becomes "ab"; a line without such a prefix stays whole.
            out.push_back(l.rfind('(', 0) == 0 && p != std::string::npos ? l.substr(p + 2) : l);
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(mu());
        store().clear();
    }

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& store() {
        static std::vector<std::string> s;
        return s;
    }
    static void sink(const char* text, size_t len) {
        std::lock_guard<std::mutex> lk(mu());
        store().emplace_back(text, len);
    }
};
