// What the library's callbacks hand to the recording: copies of data blocks,
// triggers, packet losses and state changes, queued in arrival order. The
// callbacks run on the handle's worker thread and only push; the main thread
// pops and writes the file.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

namespace kro_cli {

struct DataBlock {
    int64_t notify_id = 0;
    int64_t time_stamp = 0;  // application clock, ms
    int64_t pkg_id = 0;
    bool filled = false;     // a zero block standing in for a lost packet
    int eeg_ch = 0, eeg_n = 0, acc_ch = 0, acc_n = 0;
    std::vector<int32_t> eeg, acc;  // sample-major raw counts
};

struct TriggerEvent {
    int64_t time_ms = 0;  // application clock
    int32_t type = 0;
    uint32_t value = 0;
};

struct LossEvent {
    int64_t last_notify_id = 0;
    int64_t pkg_lost = 0;
    int64_t ms_lost = 0;
};

enum class StateEvent {
    head_connected,
    head_disconnected,
    box_connected,
    box_disconnected,
    record_started,
    record_stopped,
    data_timeout,
};

using RecordEvent = std::variant<DataBlock, TriggerEvent, LossEvent, StateEvent>;

// Wakes one reader that serves several queues (one per box) when any of
// them receives an event.
class Doorbell {
public:
    void ring() {
        {
            std::lock_guard<std::mutex> lk(m_mu);
            m_rung = true;
        }
        m_cv.notify_one();
    }
    // True when rung since the last wait; waits up to timeout_ms otherwise.
    bool wait(int timeout_ms) {
        std::unique_lock<std::mutex> lk(m_mu);
        m_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return m_rung; });
        const bool rung = m_rung;
        m_rung = false;
        return rung;
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_rung = false;
};

// The events of one handle on their way from its worker thread to the main
// thread. Bounded: when the main thread falls behind (a stalled disk or
// network), new blocks, triggers and losses are dropped and counted rather
// than piling up without end; the reader sees the missing blocks as a gap in
// the notify ids and fills it. State changes have a small reserve of their
// own, since losing one would leave the reader with a wrong picture of the
// box.
class EventQueue {
public:
    // Blocks, triggers and losses held at once: at 50 blocks a second, about
    // 40 s of a box's data, far more than the main loop ever lets pile up.
    static constexpr size_t kMaxEvents = 2048;
    // State changes held beyond kMaxEvents.
    static constexpr size_t kStateReserve = 64;

    // Rung after every push; set before the first push (the callbacks that
    // push are registered after it).
    void set_doorbell(Doorbell* bell) { m_bell = bell; }
    // False when the event was dropped because the queue is full.
    bool push(RecordEvent&& e) {
        const size_t limit = kMaxEvents + (std::holds_alternative<StateEvent>(e) ? kStateReserve : 0);
        {
            std::lock_guard<std::mutex> lk(m_mu);
            if (m_events.size() >= limit) {
                ++m_dropped;
                return false;
            }
            m_events.push_back(std::move(e));
        }
        m_cv.notify_one();
        if (m_bell != nullptr) m_bell->ring();
        return true;
    }
    // Everything queued; waits up to timeout_ms when nothing is.
    std::vector<RecordEvent> wait_pop(int timeout_ms) {
        std::unique_lock<std::mutex> lk(m_mu);
        m_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return !m_events.empty(); });
        std::vector<RecordEvent> out(std::make_move_iterator(m_events.begin()),
                                     std::make_move_iterator(m_events.end()));
        m_events.clear();
        return out;
    }
    // Events dropped because the queue was full, since it was made.
    int64_t dropped() const {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_dropped;
    }

private:
    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<RecordEvent> m_events;
    int64_t m_dropped = 0;
    Doorbell* m_bell = nullptr;
};

}  // namespace kro_cli
