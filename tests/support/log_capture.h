// Collects the log lines emitted while an instance is alive.
#pragma once
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "wq_log.h"

class LogCapture {
public:
    LogCapture() {
        AsyncLogger::get_ins().flush();
        // Each capture starts with fresh per-place rate limits, so earlier
        // tests of the same process cannot use them up.
        AsyncLogger::get_ins().forget_places();
        {
            std::lock_guard<std::mutex> lk(mu());
            store().clear();
        }
        AsyncLogger::get_ins().set_print_func(&LogCapture::sink);
    }
    ~LogCapture() {
        AsyncLogger::get_ins().flush();
        AsyncLogger::get_ins().set_print_func(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() {
        AsyncLogger::get_ins().flush();
        std::lock_guard<std::mutex> lk(mu());
        return store();
    }
    void clear() {
        AsyncLogger::get_ins().flush();
        std::lock_guard<std::mutex> lk(mu());
        store().clear();
    }
    // The lines with the "(<stamp>) " prefix removed, so they compare exactly.
    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            const auto p = l.find(") ");
            out.push_back(l.rfind('(', 0) == 0 && p != std::string::npos ? l.substr(p + 2) : l);
        }
        return out;
    }

    // Lines that contain `text`.
    size_t count(const std::string& text) { return count({text}); }
    size_t count_containing(const std::string& text) { return count({text}); }
    // Lines that contain every one of `parts`.
    size_t count(std::initializer_list<std::string> parts) {
        size_t n = 0;
        for (const auto& l : lines()) {
            bool all = true;
            for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
            if (all) ++n;
        }
        return n;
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
