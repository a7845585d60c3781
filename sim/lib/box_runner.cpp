/*
 * Runs one thread that sleeps in ppoll until the link, a wake-up or the box's next due time needs
 * it, then ticks the box and writes queued output. The box delivers output through enqueue(),
 * possibly from another thread and with its own lock held, so m_qmu comes after that lock and is
 * released before calling box methods that lock. attach(), suspend() and resume() pass a closure
 * through m_req and wait for the loop to run it, which is why m_link needs no mutex. Each clears
 * the queue under the same lock that changes m_attached, so output from one connection cannot leak
 * into the next.
 */
#include "box_runner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "sim_packet.h"
#include "wq_time.h"

namespace kro_sim {

namespace {

// The steady clock in the unit `Unit`, as the box's schedule counts it.
template <class Unit>
int64_t steady_now() {
    return std::chrono::duration_cast<Unit>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The box is held by reference and must outlive the runner, whose destructor still calls it.
BoxRunner::BoxRunner(BoxLogic& box, size_t queue_limit, bool box_sees_link_loss)
    : m_box(box), m_limit(queue_limit), m_sees_loss(box_sees_link_loss) {
    // Created before the emitter and the thread, since both use it. If this fails, the box has not
    // yet been given an emitter that points to this object.
    m_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake_fd < 0) throw std::runtime_error("box runner: eventfd failed");
    m_box.set_emitter([this](std::string&& b, bool droppable) { return enqueue(std::move(b), droppable); });
    m_thread = std::thread([this] { run(); });
}

BoxRunner::~BoxRunner() {
    // Set before wake(): otherwise the thread could use up the wake-up, still see false and go
    // back to sleep.
    m_stop = true;
    wake();
    if (m_thread.joinable()) m_thread.join();
    // The emitter captures this, so it is removed before the members go. The wake descriptor is
    // closed last because enqueue() writes to it.
    m_box.set_emitter(nullptr);
    if (m_link) m_link->close();
    ::close(m_wake_fd);
}

// Wake-ups add up in the eventfd counter until the loop reads it, so one sent before ppoll starts
// is not lost.
void BoxRunner::wake() {
    const uint64_t one = 1;
    (void)!::write(m_wake_fd, &one, sizeof one);
}

bool BoxRunner::enqueue(std::string&& bytes, bool droppable) {
    {
        std::lock_guard<std::mutex> lk(m_qmu);
        if (!m_attached.load()) return false;                   // unplugged: bytes vanish
        // Tested before appending, so the queue may pass the limit by one frame: with 65536, a
        // frame is taken at 65536 queued bytes and refused at 65537.
        if (droppable && m_out.size() > m_limit) return false;  // PC not reading
        m_out.append(bytes);
        m_queued += bytes.size();
        int64_t pkg_id = 0;
        // m_queued already includes this frame, so the mark is its end: 300 bytes plus a frame of
        // 200 gives 500.
        if (droppable && m_box.packet_written_hook_set() && sim_frame_capture_id(bytes, &pkg_id))
            m_marks.emplace_back(m_queued, pkg_id);
    }
    wake();
    return true;
}

// Must not be called on the runner thread, which would wait for itself. Once the runner is
// stopping, fn may not run, and suspend() and resume() then return their initial false.
void BoxRunner::on_thread(std::function<void()> fn) {
    std::unique_lock<std::mutex> lk(m_req_mu);
    m_req_cv.wait(lk, [&] { return !m_req || m_stop.load(); });  // one request at a time
    if (m_stop.load()) return;
    m_req = std::move(fn);
    wake();
    m_req_cv.wait(lk, [&] { return !m_req || m_stop.load(); });
}

void BoxRunner::drop_link_locked() {
    if (m_link) m_link->close();
    m_link.reset();
}

void BoxRunner::attach(std::unique_ptr<ByteLink> link) {
    // Shared so that the link is freed even if the runner stops before
    // taking it.
    auto holder = std::make_shared<std::unique_ptr<ByteLink>>(std::move(link));
    // std::function needs a copyable closure; the shared holder is copyable, a captured unique_ptr
    // would not be.
    on_thread([this, holder] {
        std::unique_ptr<ByteLink> next = std::move(*holder);
        // A suspended link was already reported by suspend(). The call comes before m_qmu is
        // taken, to keep the lock order.
        if (m_attached.load() && m_sees_loss) m_box.on_link_lost();
        drop_link_locked();
        std::lock_guard<std::mutex> qlk(m_qmu);
        clear_output_locked();
        m_link = std::move(next);
        m_attached = m_link != nullptr;
    });
}

bool BoxRunner::suspend() {
    bool kept = false;
    on_thread([this, &kept] {
        // The box is told here regardless of m_sees_loss.
        if (m_attached.load()) m_box.on_link_lost();
        if (m_link && m_attached.load()) {
            kept = m_link->suspend();
            if (!kept) drop_link_locked();
        } else {
            // Already suspended: still resumable, and the box is not told twice.
            kept = m_link != nullptr;
        }
        std::lock_guard<std::mutex> qlk(m_qmu);
        clear_output_locked();
        m_attached = false;
    });
    return kept;
}

bool BoxRunner::resume() {
    bool ok = false;
    on_thread([this, &ok] {
        // An attached link counts as resumed, though its queue is emptied too. When the link
        // refuses, it stays suspended and can be tried again.
        ok = m_link && (m_attached.load() || m_link->resume());
        if (!ok) return;
        std::lock_guard<std::mutex> qlk(m_qmu);
        clear_output_locked();
        m_attached = true;
    });
    return ok;
}

void BoxRunner::flush_output() {
    if (!m_link || !m_attached.load()) return;
    for (;;) {
        std::string chunk;
        {
            std::lock_guard<std::mutex> lk(m_qmu);
            if (m_out.empty()) return;
            // Copied so that the write runs without m_qmu. Meanwhile enqueue() only appends, and
            // just this thread removes bytes, so the front still matches the copy afterwards.
            chunk = m_out.substr(0, 4096);
        }
        // Taken before the write: once it returns the PC may already hold the bytes.
        const int64_t now_ns = steady_now<std::chrono::nanoseconds>();
        const ssize_t w = m_link->write_some(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        if (w <= 0) return;  // full (or gone: the read side notices)
        std::vector<int64_t> done;
        {
            std::lock_guard<std::mutex> lk(m_qmu);
            m_out.erase(0, static_cast<size_t>(w));
            m_written += static_cast<uint64_t>(w);
            // A partial write reports only the frames it completed: with marks at 500 and 900 and
            // 600 bytes written, the first is done and the second waits.
            while (!m_marks.empty() && m_marks.front().first <= m_written) {
                done.push_back(m_marks.front().second);
                m_marks.pop_front();
            }
        }
        for (int64_t id : done) m_box.packet_written(id, now_ns);
    }
}

void BoxRunner::clear_output_locked() {
    m_out.clear();
    // Marks are positions counted from the last clear, so the counters and marks must be reset
    // together.
    m_queued = m_written = 0;
    m_marks.clear();
}

void BoxRunner::run() {
    uint8_t buf[4096];
    while (!m_stop.load()) {
        {
            std::lock_guard<std::mutex> lk(m_req_mu);
            if (m_req) {
                // Runs with m_req_mu held, and before the poll set is built, so a new link is
                // polled in this same pass. Emptying m_req afterwards tells the caller it is done.
                m_req();
                m_req = nullptr;
                m_req_cv.notify_all();
            }
        }
        bool has_out;
        {
            std::lock_guard<std::mutex> lk(m_qmu);
            has_out = !m_out.empty();
        }
        struct pollfd fds[2] = {{m_wake_fd, POLLIN, 0}, {-1, 0, 0}};
        nfds_t n = 1;
        if (m_link && m_attached.load() && m_link->fd() >= 0) {
            // POLLOUT is asked for only while output waits; an idle link is nearly always writable
            // and would keep the loop spinning.
            fds[1] = {m_link->fd(), static_cast<short>(POLLIN | (has_out ? POLLOUT : 0)), 0};
            n = 2;
        }
        const int64_t wait_us = m_box.next_due_us(steady_now<std::chrono::microseconds>());
        // For example, 1500250 us becomes 1 s and 500250000 ns.
        const struct timespec wait {static_cast<time_t>(wait_us / 1000000), static_cast<long>(wait_us % 1000000) * 1000};
        (void)::ppoll(fds, n, &wait, nullptr);
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            (void)!::read(m_wake_fd, &v, sizeof v);
        }
        if (n == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            // Reads until nothing is left. Zero means no data for now and keeps the link; a
            // negative result drops it.
            for (;;) {
                const ssize_t r = m_link->read_some(buf, sizeof buf);
                if (r > 0) {
                    m_box.on_host_bytes(buf, static_cast<size_t>(r), get_cur_time_ms());
                    continue;
                }
                if (r < 0) {
                    // The far side is gone for good (a dropped TCP tunnel).
                    drop_link_locked();
                    if (m_sees_loss) m_box.on_link_lost();
                    std::lock_guard<std::mutex> qlk(m_qmu);
                    clear_output_locked();
                    m_attached = false;
                }
                break;
            }
        }
        // Ticked on every pass, whatever ended the wait, and before the flush, so frames that fall
        // due now are written in this pass.
        m_box.tick(get_cur_time_ms());
        flush_output();
    }
    std::lock_guard<std::mutex> lk(m_req_mu);
    // Drops a request that was not run, together with any link it holds, and releases its waiting
    // caller.
    m_req = nullptr;
    m_req_cv.notify_all();
}

}  // namespace kro_sim
