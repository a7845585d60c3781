// Rate limit of log lines per place. A place is one format string in one
// function: a box that sends garbage, or a peer that repeats one mistake,
// drives one place over and over, and without a limit each repetition costs
// a line in the queue. Each place may emit kBurst lines per window of
// kWindowMs; the rest are counted, and when the window is over one line
// says how many were suppressed.
//
// Plain bookkeeping on a caller-given monotonic clock; the logger holds its
// own lock around every call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class LogLimiter {
public:
    static constexpr int32_t kBurst = 20;         // lines per place and window
    static constexpr int64_t kWindowMs = 1000;    // window length
    static constexpr size_t kPlacesMax = 256;     // places tracked at once

    // Lines of one place left out in one window.
    struct Suppressed {
        std::string func;
        uint64_t count = 0;
    };

    enum class Verdict {
        pass,              // the line may go out
        first_suppressed,  // left out, the first one of its window
        suppressed,        // left out
    };

    // Whether a line of the place (format, func) may go out at now_ms.
    // Counts of earlier windows that have ended (of this place, or of a
    // place forgotten to make room) are appended to `ended` and belong
    // before the line.
    Verdict admit(const void* format, std::string_view func, int64_t now_ms, std::vector<Suppressed>& ended);

    // Appends the counts of every window that has ended with lines left
    // out, and forgets places that have been quiet for a whole window.
    void take_ended(int64_t now_ms, std::vector<Suppressed>& ended);

    // When the next window with lines left out ends; -1 when none.
    int64_t next_end_ms() const;

    size_t places() const { return m_places.size(); }
    void clear() { m_places.clear(); }

private:
    struct Key {
        const void* format;
        std::string_view func;  // points at the entry's own copy
        bool operator==(const Key& o) const { return format == o.format && func == o.func; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return std::hash<const void*>()(k.format) * 31u ^ std::hash<std::string_view>()(k.func);
        }
    };
    struct Entry {
        std::unique_ptr<char[]> func;  // the key's text
        size_t func_len = 0;
        int64_t window_start = 0;
        int32_t emitted = 0;
        uint64_t suppressed = 0;
    };
    void make_room(int64_t now_ms, std::vector<Suppressed>& ended);
    static void end_window(const Entry& e, std::vector<Suppressed>& ended);

    std::unordered_map<Key, Entry, KeyHash> m_places;
};
