/*
 * Lines are counted per place in a window that opens with a line of that place, not on a shared
 * time grid. admit finds or creates the entry, rolls over a window that has ended, then decides.
 * Counts of suppressed lines leave through the ended list when a window rolls over, is collected
 * by take_ended or is evicted for room. next_end_ms gives the earliest time such a count falls
 * due.
 */
#include "log_limiter.h"

#include <cstring>

void LogLimiter::end_window(const Entry& e, std::vector<Suppressed>& ended) {
    if (e.suppressed > 0) ended.push_back(Suppressed{std::string(e.func.get(), e.func_len), e.suppressed});
}

LogLimiter::Verdict LogLimiter::admit(const void* format, std::string_view func, int64_t now_ms, std::vector<Suppressed>& ended) {
    auto it = m_places.find(Key{format, func});
    if (it == m_places.end()) {
        if (m_places.size() >= kPlacesMax) make_room(now_ms, ended);
        Entry e;
        e.func.reset(new char[func.size() + 1]);
        std::memcpy(e.func.get(), func.data(), func.size());
        e.func[func.size()] = '\0';
        e.func_len = func.size();
        e.window_start = now_ms;
        // The key views the entry's own heap copy, so it does not depend on the caller's text.
        // Moving the Entry hands over the pointer but leaves the characters in place, which keeps
        // the view valid.
        const Key key{format, std::string_view(e.func.get(), e.func_len)};
        it = m_places.emplace(key, std::move(e)).first;
    }
    Entry& e = it->second;
    // A clock reading before the window's start also ends it, so a backward step cannot keep a
    // place silenced.
    if (now_ms - e.window_start >= kWindowMs || now_ms < e.window_start) {
        end_window(e, ended);
        e.window_start = now_ms;
        e.emitted = 0;
        e.suppressed = 0;
    }
    if (e.emitted < kBurst) {
        ++e.emitted;
        return Verdict::pass;
    }
    return ++e.suppressed == 1 ? Verdict::first_suppressed : Verdict::suppressed;
}

void LogLimiter::take_ended(int64_t now_ms, std::vector<Suppressed>& ended) {
    for (auto it = m_places.begin(); it != m_places.end();) {
        Entry& e = it->second;
        if (now_ms - e.window_start < kWindowMs && now_ms >= e.window_start) {
            ++it;
            continue;
        }
        end_window(e, ended);
        it = m_places.erase(it);  // a new line starts a fresh window anyway
    }
}

int64_t LogLimiter::next_end_ms() const {
    int64_t next = -1;
    for (const auto& kv : m_places) {
        const Entry& e = kv.second;
        if (e.suppressed == 0) continue;
        const int64_t end = e.window_start + kWindowMs;
        if (next < 0 || end < next) next = end;
    }
    return next;
}

void LogLimiter::make_room(int64_t now_ms, std::vector<Suppressed>& ended) {
    take_ended(now_ms, ended);
    if (m_places.size() < kPlacesMax) return;
    // Every place is inside its window: forget the one whose window started
    // first, reporting what it had left out.
    auto oldest = m_places.begin();
    for (auto it = m_places.begin(); it != m_places.end(); ++it)
        if (it->second.window_start < oldest->second.window_start) oldest = it;
    end_window(oldest->second, ended);
    m_places.erase(oldest);
}
