// What the kernel charges a terminal reader per packet for each way of
// waiting, without the library: N pseudo-terminal pairs, a writer per pair
// that writes one 149-byte capture-sized frame every 20 ms (a box's rate),
// and a reader per pair that waits in one of three ways:
//   block    blocking read(), VMIN 1: waits for ever (the bare reader);
//   poll     poll() with a 50 ms time-out, then a non-blocking read();
//   termios  blocking read() timed by the terminal, VMIN 0 VTIME 1 (100 ms).
// CPU per packet = the readers' thread CPU / packets read. The three models
// alternate round by round; the median of the rounds is printed per model.
//
//   bench_tty_wait [--boxes N] [--seconds S] [--rounds R] [--busy-cpus]
//
// --busy-cpus: a SCHED_IDLE spinner per CPU (latency_spin.h). Linux only.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "latency_spin.h"

namespace {

enum class Wait { block, poll, termios };
const char* name_of(Wait w) { return w == Wait::block ? "block" : w == Wait::poll ? "poll" : "termios"; }

constexpr size_t kFrameBytes = 149;
constexpr auto kPeriod = std::chrono::milliseconds(20);

int64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Pair {
    int master = -1, slave = -1;
    int64_t packets = 0, cpu_ns = 0;
};

void reader(Pair& p, Wait w, const std::atomic<bool>& stop) {
    const int fd = p.slave;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = w == Wait::block ? 1 : 0;
    tio.c_cc[VTIME] = w == Wait::termios ? 1 : 0;
    tcsetattr(fd, TCSANOW, &tio);
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, w == Wait::poll ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    uint8_t buf[10240];
    const int64_t c0 = thread_cpu_ns();
    while (!stop.load(std::memory_order_relaxed)) {
        if (w == Wait::poll) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            if (!(pfd.revents & POLLIN)) break;
        }
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) ++p.packets;
        else if (r < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    p.cpu_ns = thread_cpu_ns() - c0;
}

void writer(Pair& p, const std::atomic<bool>& stop) {
    uint8_t frame[kFrameBytes];
    std::memset(frame, 0x55, sizeof frame);
    auto due = std::chrono::steady_clock::now();
    while (!stop.load(std::memory_order_relaxed)) {
        due += kPeriod;
        std::this_thread::sleep_until(due);
        if (::write(p.master, frame, sizeof frame) < 0) return;
    }
}

// CPU us per packet of one run, or a negative value when the pairs fail.
double run(Wait w, int boxes, int seconds) {
    std::vector<Pair> pairs(static_cast<size_t>(boxes));
    for (Pair& p : pairs) {
        if (openpty(&p.master, &p.slave, nullptr, nullptr, nullptr) != 0) return -1;
        termios tio{};
        tcgetattr(p.master, &tio);
        cfmakeraw(&tio);
        tcsetattr(p.master, TCSANOW, &tio);
    }
    std::atomic<bool> stop_writers{false}, stop_readers{false};
    std::vector<std::thread> threads;
    for (Pair& p : pairs) threads.emplace_back(reader, std::ref(p), w, std::cref(stop_readers));
    for (Pair& p : pairs) threads.emplace_back(writer, std::ref(p), std::cref(stop_writers));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop_writers = true;
    for (size_t i = pairs.size(); i < threads.size(); ++i) threads[i].join();
    // Readers stop after the last frame, at a poll or terminal time-out or
    // at the hang-up that closing the masters brings.
    stop_readers = true;
    for (Pair& p : pairs) ::close(p.master);
    for (size_t i = 0; i < pairs.size(); ++i) threads[i].join();
    int64_t packets = 0, cpu = 0;
    for (Pair& p : pairs) {
        packets += p.packets;
        cpu += p.cpu_ns;
        ::close(p.slave);
    }
    return packets > 0 ? static_cast<double>(cpu) / 1000.0 / static_cast<double>(packets) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int boxes = 8, seconds = 8, rounds = 5;
    bool busy = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--boxes" && i + 1 < argc) boxes = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--busy-cpus") busy = true;
        else {
            std::fprintf(stderr, "usage: %s [--boxes N] [--seconds S] [--rounds R] [--busy-cpus]\n", argv[0]);
            return 2;
        }
    }
    latency_bench::CpuSpinners spinners;
    if (busy && !spinners.start()) {
        std::fprintf(stderr, "the scheduler refused SCHED_IDLE for the spinners\n");
        return 1;
    }
    const Wait models[] = {Wait::block, Wait::poll, Wait::termios};
    std::vector<double> per[3];
    std::printf("%d pseudo-terminals, a 149-byte frame every 20 ms each, %d s a run%s; CPU us per packet\n", boxes,
                seconds, busy ? ", every CPU kept busy by a SCHED_IDLE spinner" : "");
    for (int r = 0; r < rounds; ++r) {
        std::printf("round %d:", r + 1);
        for (int m = 0; m < 3; ++m) {
            const double v = run(models[m], boxes, seconds);
            if (v < 0) {
                std::fprintf(stderr, "\nno pseudo-terminal pairs or no packets\n");
                return 1;
            }
            per[m].push_back(v);
            std::printf("  %s %.2f", name_of(models[m]), v);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    for (int m = 0; m < 3; ++m) {
        std::vector<double> v = per[m];
        std::sort(v.begin(), v.end());
        std::printf("%-8s median %.2f  (min %.2f, max %.2f)\n", name_of(models[m]), v[v.size() / 2], v.front(),
                    v.back());
    }
    return 0;
}
