/*
 * Timed waits on one mutex, with one condition variable for the worker's pauses and another for
 * the box state.
 */
#include "handle_link.h"

bool HandleLinkState::pause_ms(uint32_t ms) {
    std::unique_lock<std::mutex> lk(m_wake_lock);
    return !m_wake_cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return !running.load(); });
}

void HandleLinkState::idle_pause_ms(uint32_t ms) {
    std::unique_lock<std::mutex> lk(m_wake_lock);
    m_wake_cv.wait_for(lk, std::chrono::milliseconds(ms),
                       [this] { return !running.load() || acquisition_wanted.load(); });
}

void HandleLinkState::wake() {
    {
        // The flags change outside this lock. Taking it once means a waiter has either seen the
        // new flag or is already asleep when the notify comes; otherwise the wake-up could be
        // lost.
        std::lock_guard<std::mutex> lk(m_wake_lock);
    }
    m_wake_cv.notify_all();
}

void HandleLinkState::set_box_connected(bool connected) {
    {
        std::lock_guard<std::mutex> lk(m_wake_lock);
        box_connected = connected;
    }
    m_state_cv.notify_all();
}

bool HandleLinkState::wait_box_connected(uint32_t ms) {
    std::unique_lock<std::mutex> lk(m_wake_lock);
    return m_state_cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return box_connected.load(); });
}
