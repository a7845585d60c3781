// The floor of the cross-platform latency benchmark: a bare reader of the
// boxes of a simulated hub (bench_hub_latency_sim), one source for Linux and
// for Windows (WinSock, run under Wine). One thread per box connects to the
// box's TCP endpoint, starts it and then only makes blocking receives (a
// 200 ms time-out so that it can stop) and notes, for every capture frame
// whose packet id it completes, the wall clock when the receive returned
// (GetSystemTimePreciseAsFileTime on Windows, CLOCK_REALTIME on Linux) -
// nothing else: no library, no framing checks, no statistics. The output and
// the CPU line have the form of bench_hub_latency_client's, so that
// bench/run_hub_latency.sh joins and compares both the same way.
//
//   bench_hub_bare_client ENDPOINTS_FILE SECONDS OUT_FILE [poll|timed]
//
// poll: wait for readiness (poll / WSAPoll, 50 ms) before each receive, as a
// reader with a 50 ms read time-out must where a timed-out receive leaves
// the socket unusable (WinSock): the library's earlier read model on Windows.
// timed: the library's read model now, each receive given 50 ms: on Windows
// an overlapped receive waited for on an event and cancelled at the
// deadline, elsewhere a blocking receive with a 50 ms SO_RCVTIMEO. The floor
// of a reader with the library's read time-out, without the library.
//
// ENDPOINTS_FILE: one "MAC IP PORT" line per box (written by the simulator).
#if defined(_WIN32)
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // WSAPoll
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
using sock_t = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
using sock_t = int;
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "latency_client_window.h"
#include "q5_protocol.h"

namespace {

void close_sock(sock_t s) {
#if defined(_WIN32)
    ::closesocket(s);
#else
    ::close(s);
#endif
}

struct Box {
    std::string mac, ip;
    int port = 0;
};

struct Arrival {
    size_t box;
    int64_t pkg_id;
    int64_t ns;
};

std::atomic<bool> g_stop{false};
bool g_poll_first = false;
bool g_timed = false;

// Readable within 50 ms?
bool wait_readable(sock_t s) {
#if defined(_WIN32)
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    return ::WSAPoll(&p, 1, 50) > 0;
#else
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
#endif
}

// One receive that waits at most 50 ms: > 0 bytes, 0 closed, < 0 nothing.
int recv_timed(sock_t s, uint8_t* buf, int size) {
#if defined(_WIN32)
    static thread_local HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WSAOVERLAPPED ov{};
    ov.hEvent = ev;
    WSABUF wb;
    wb.len = static_cast<ULONG>(size);
    wb.buf = reinterpret_cast<char*>(buf);
    DWORD n = 0;
    DWORD flags = 0;
    if (::WSARecv(s, &wb, 1, &n, &flags, &ov, nullptr) == 0) return static_cast<int>(n);
    if (::WSAGetLastError() != WSA_IO_PENDING) return -1;
    if (::WaitForSingleObject(ev, 50) != WAIT_OBJECT_0) ::CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
    if (::WSAGetOverlappedResult(s, &ov, &n, TRUE, &flags)) return static_cast<int>(n);
    return -1;
#else
    return static_cast<int>(::recv(s, buf, static_cast<size_t>(size), 0));
#endif
}

std::atomic<bool> g_recording{false};
std::atomic<long long> g_packets{0};
std::mutex g_mu;
std::vector<Arrival> g_arrivals;

sock_t connect_box(const Box& b) {
    sock_t s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(b.port));
    inet_pton(AF_INET, b.ip.c_str(), &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close_sock(s);
        return static_cast<sock_t>(-1);
    }
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
#if defined(_WIN32)
    // An overlapped receive ignores SO_RCVTIMEO: the timed reads time
    // themselves.
    const DWORD ms = 200;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
    timeval tv{0, g_timed ? 50000 : 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
    return s;
}

// Finds "+Notify:" capture frames in the byte stream and notes their ids.
void read_loop(sock_t s, size_t box) {
    const char start[] = "AT+start_acq\r\n";
    ::send(s, start, static_cast<int>(sizeof start - 1), 0);
    const size_t id_at = kQ5FixedLen + offsetof(T_WqMsgDataCapturePkg, pkg_id);
    const size_t cmd_at = kQ5PrefixLen + offsetof(T_WqMsgHeader, CMD);
    std::vector<uint8_t> buf(20480);
    size_t have = 0;
    while (!g_stop.load(std::memory_order_relaxed)) {
        if (have > buf.size() / 2) have = 0;  // not a frame stream: start again
        if (g_poll_first && !wait_readable(s)) continue;
        const int room = static_cast<int>(buf.size() - have);
        const int n = g_timed ? recv_timed(s, buf.data() + have, room)
                              : ::recv(s, reinterpret_cast<char*>(buf.data() + have), room, 0);
        if (n <= 0) {
            if (n == 0) return;  // closed by the hub
            continue;            // the time-out
        }
        const int64_t t = wall_ns();
        have += static_cast<size_t>(n);
        size_t pos = 0, keep = have;
        for (;;) {
            const uint8_t* hit = nullptr;
            for (size_t i = pos; i + 8 <= have; ++i)
                if (std::memcmp(buf.data() + i, "+Notify:", 8) == 0) {
                    hit = buf.data() + i;
                    break;
                }
            if (hit == nullptr) {
                keep = have >= 7 ? std::max(pos, have - 7) : pos;  // a prefix may be cut at the end
                break;
            }
            const size_t at = static_cast<size_t>(hit - buf.data());
            if (at + id_at + 8 > have) {
                keep = at;
                break;
            }
            if (q5_rd_u16(buf.data() + at + cmd_at) == e_wq_msg_acq_pkg) {
                g_packets.fetch_add(1, std::memory_order_relaxed);
                if (g_recording.load(std::memory_order_relaxed)) {
                    std::lock_guard<std::mutex> lk(g_mu);
                    g_arrivals.push_back({box, q5_rd_i64(buf.data() + at + id_at), t});
                }
            }
            pos = at + 8;
        }
        std::memmove(buf.data(), buf.data() + keep, have - keep);
        have -= keep;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_hub_bare_client ENDPOINTS_FILE SECONDS OUT_FILE [poll|timed]\n");
        return 2;
    }
#if defined(_WIN32)
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
#endif
    std::vector<Box> boxes;
    if (std::FILE* f = std::fopen(argv[1], "r")) {
        char mac[64], ip[64];
        int port = 0;
        while (std::fscanf(f, "%63s %63s %d", mac, ip, &port) == 3) boxes.push_back({mac, ip, port});
        std::fclose(f);
    }
    if (boxes.empty()) {
        std::fprintf(stderr, "no boxes in %s\n", argv[1]);
        return 1;
    }
    const int seconds = std::atoi(argv[2]);
    g_poll_first = argc > 4 && std::strcmp(argv[4], "poll") == 0;
    g_timed = argc > 4 && std::strcmp(argv[4], "timed") == 0;
    g_arrivals.reserve(boxes.size() * static_cast<size_t>(seconds + 5) * 60);
    std::vector<sock_t> socks;
    for (const Box& b : boxes) {
        const sock_t s = connect_box(b);
        if (s == static_cast<sock_t>(-1)) {
            std::fprintf(stderr, "cannot connect to %s:%d\n", b.ip.c_str(), b.port);
            return 1;
        }
        socks.push_back(s);
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < socks.size(); ++i) threads.emplace_back(read_loop, socks[i], i);
    measure_window(seconds, socks.size(), g_packets, g_recording);
    g_stop = true;
    for (std::thread& t : threads) t.join();
    for (sock_t s : socks) close_sock(s);
    std::FILE* out = std::fopen(argv[3], "w");
    if (out == nullptr) {
        std::perror(argv[3]);
        return 1;
    }
    std::lock_guard<std::mutex> lk(g_mu);
    for (const Arrival& a : g_arrivals)
        std::fprintf(out, "%s %lld %lld\n", boxes[a.box].mac.c_str(), static_cast<long long>(a.pkg_id),
                     static_cast<long long>(a.ns));
    std::fclose(out);
#if defined(_WIN32)
    WSACleanup();
#endif
    return 0;
}
