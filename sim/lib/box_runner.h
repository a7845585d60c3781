// Drives one BoxLogic over one ByteLink on a thread of its own: reads what
// the PC wrote, lets the box act on it and on the clock, and writes the box's
// output in order. Output waits in a queue while the PC does not read; when
// the queue is over its limit, new capture frames are dropped whole (text
// answers never are), so the stream never carries a torn frame.
//
// The link can be swapped while the runner runs (unplug, plug in again); the
// runner's thread is the only one that touches the attached link.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "box_logic.h"
#include "byte_link.h"

namespace kro_sim {

class BoxRunner {
public:
    BoxRunner(BoxLogic& box, size_t queue_limit = 64 * 1024);
    ~BoxRunner();  // stops the thread, closes the link
    BoxRunner(const BoxRunner&) = delete;
    BoxRunner& operator=(const BoxRunner&) = delete;

    // Replaces the link (null: none). Returns when the runner has taken it
    // and closed the previous one; the box's output queue starts empty.
    void attach(std::unique_ptr<ByteLink> link);
    bool attached() const { return m_attached.load(); }

private:
    bool enqueue(std::string&& bytes, bool droppable);
    void wake();
    void run();
    void flush_output();

    BoxLogic& m_box;
    const size_t m_limit;
    int m_wake_fd = -1;  // eventfd: new output or a request

    std::mutex m_qmu;  // guards m_out
    std::string m_out;

    std::mutex m_req_mu;  // guards the request fields
    std::condition_variable m_req_cv;
    bool m_req_pending = false;
    std::unique_ptr<ByteLink> m_req_link;

    std::unique_ptr<ByteLink> m_link;  // runner thread only
    std::atomic<bool> m_attached{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace kro_sim
