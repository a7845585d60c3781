// Drives one BoxLogic over one ByteLink on a thread of its own: reads what
// the PC wrote, lets the box act on it and on the clock, and writes the box's
// output in order. Output waits in a queue while the PC does not read; when
// the queue is over its limit, new capture frames are dropped whole (text
// answers never are), so the stream never carries a torn frame.
//
// The link can be swapped, suspended and resumed while the runner runs
// (unplug, plug in again); only the runner's thread touches the link.
//
// Whether the box notices a lost link depends on the transport: a box whose
// USB port goes away stops (on_link_lost); a box behind a hub does not see
// the PC's TCP connection, so a dropped or replaced connection leaves it
// streaming into the void (box_sees_link_loss = false).
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "box_logic.h"
#include "byte_link.h"

namespace kro_sim {

class BoxRunner {
public:
    explicit BoxRunner(BoxLogic& box, size_t queue_limit = 64 * 1024, bool box_sees_link_loss = true);
    ~BoxRunner();  // stops the thread, closes the link
    BoxRunner(const BoxRunner&) = delete;
    BoxRunner& operator=(const BoxRunner&) = delete;

    // Replaces the link (null: none) and closes the previous one. Returns
    // when done; the output queue starts empty.
    void attach(std::unique_ptr<ByteLink> link);
    // The far side loses the link; the box stops streaming and its queued
    // output is lost. Returns true when the link was only suspended (it can
    // be resumed), false when it had to be closed (or there was none).
    bool suspend();
    // Brings a suspended link back. False when there is none to resume.
    bool resume();
    // True while a link carries bytes to and from the PC.
    bool attached() const { return m_attached.load(); }

private:
    void on_thread(std::function<void()> fn);  // runs fn on the runner thread, waits
    void drop_link_locked();                   // close and forget the link
    bool enqueue(std::string&& bytes, bool droppable);
    void wake();
    void run();
    void flush_output();
    void clear_output_locked();  // drops queued output (m_qmu held)

    BoxLogic& m_box;
    const size_t m_limit;
    const bool m_sees_loss;
    int m_wake_fd = -1;  // eventfd: new output or a request

    std::mutex m_qmu;  // guards m_out, the byte counts and m_marks
    std::string m_out;
    // Stream positions: bytes queued and written since the last clear, and
    // where each capture frame ends, while the box's written-packet hook is on.
    uint64_t m_queued = 0;
    uint64_t m_written = 0;
    std::deque<std::pair<uint64_t, int64_t>> m_marks;  // end position, packet id

    std::mutex m_req_mu;  // guards m_req
    std::condition_variable m_req_cv;
    std::function<void()> m_req;

    std::unique_ptr<ByteLink> m_link;  // runner thread only (or before it starts)
    std::atomic<bool> m_attached{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace kro_sim
