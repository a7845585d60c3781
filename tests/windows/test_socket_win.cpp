// The socket wrappers on WinSock, run under Wine against loopback peers made
// in the test: the bounded connect wait gives up on a peer that never
// answers, reports the platform's time-out error, and keeps no socket;
// a connection that did complete is released with its last owner; a peer
// that goes away while a receive waits ends that receive at once, as gone.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "my_socket.h"

using namespace MySocket;

namespace {

// A listening TCP socket on 127.0.0.1 with a port of the stack's choice,
// written to *addr; INVALID_SOCKET when any step fails.
SOCKET loopback_listener(int backlog, sockaddr_in* addr) {
    SOCKET l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (l == INVALID_SOCKET) return l;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, backlog) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::closesocket(l);
        return INVALID_SOCKET;
    }
    *addr = a;
    return l;
}

// A listening socket on 127.0.0.1 whose accept queue is already full: the
// stack drops further connection requests without an answer, so a connect
// to it is never completed.
class FullListener {
public:
    FullListener() {
        socket_start();
        sockaddr_in a{};
        m_fd = loopback_listener(0, &a);
        if (m_fd == INVALID_SOCKET) return;
        m_port = ntohs(a.sin_port);
        // Connections nobody accepts fill the queue; the first ones are
        // queued, the later ones already wait unanswered.
        for (int i = 0; i < 4; ++i) {
            SOCKET f = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            u_long nb = 1;
            ::ioctlsocket(f, FIONBIO, &nb);
            ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
            m_fillers.push_back(f);
        }
        ::Sleep(50);
    }
    ~FullListener() {
        for (SOCKET f : m_fillers) ::closesocket(f);
        if (m_fd != INVALID_SOCKET) ::closesocket(m_fd);
    }
    uint16_t port() const { return m_port; }

private:
    SOCKET m_fd = INVALID_SOCKET;
    uint16_t m_port = 0;
    std::vector<SOCKET> m_fillers;
};

// The sockets this process holds. Neither every implementation of the API
// nor the wrappers keep a count, so every handle value of the range in use is
// asked for its socket type: only an open socket answers.
int open_sockets() {
    int n = 0;
    for (uintptr_t v = 4; v < 0x10000; v += 4) {
        int type = 0;
        int len = sizeof type;
        if (::getsockopt(static_cast<SOCKET>(v), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0)
            ++n;
    }
    return n;
}

}  // namespace

TEST(WinSocket, ConnectToAPeerThatNeverAnswersTimesOutAndKeepsNoSocket) {
    FullListener peer;
    ASSERT_NE(peer.port(), 0);
    // One attempt first, so that whatever the socket library sets up once
    // per process is not taken for a leak.
    { MyTcpClient warm_up; }

    const int sockets_before = open_sockets();
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        MyTcpClient client;
        const auto t0 = std::chrono::steady_clock::now();
        auto conn = client.connect("127.0.0.1", peer.port());
        const auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(conn, nullptr);
        EXPECT_EQ(static_cast<int>(TSockErrno()), WSAETIMEDOUT) << last_error_text();
        EXPECT_FALSE(last_error_text().empty());
        // The wait is the wrapper's own; far beyond it means the connect hung.
        EXPECT_GE(waited, std::chrono::milliseconds(MyTcpClient::connect_wait_ms - 100));
        EXPECT_LT(waited, std::chrono::milliseconds(MyTcpClient::connect_wait_ms * 10));
    }
    // Each unanswered attempt's socket was closed with its client.
    EXPECT_EQ(open_sockets(), sockets_before);
}

TEST(WinSocket, ConnectToALoopbackListenerSucceedsAndItsSocketIsReleased) {
    socket_start();
    sockaddr_in a{};
    SOCKET l = loopback_listener(4, &a);
    ASSERT_NE(l, INVALID_SOCKET);
    { MyTcpClient warm_up; }

    const int sockets_before = open_sockets();
    {
        MyTcpClient client;
        auto conn = client.connect("127.0.0.1", ntohs(a.sin_port));
        ASSERT_NE(conn, nullptr) << last_error_text();
        SOCKET peer = ::accept(l, nullptr, nullptr);
        ASSERT_NE(peer, INVALID_SOCKET);
        ::closesocket(peer);
    }
    EXPECT_EQ(open_sockets(), sockets_before) << "the connection's socket is closed with its last owner";
    ::closesocket(l);
}

// The peer goes away, orderly or by a reset, while a receive waits for data
// with a read time-out far longer than the test: the receive ends as soon as
// the stack knows, and the connection reads as gone, not as "no data yet".
TEST(WinSocket, PeerThatVanishesWhileAReceiveWaitsEndsItAsGone) {
    socket_start();
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        sockaddr_in a{};
        SOCKET l = loopback_listener(4, &a);
        ASSERT_NE(l, INVALID_SOCKET);
        MyTcpClient client;
        auto conn = client.connect("127.0.0.1", ntohs(a.sin_port));
        ASSERT_NE(conn, nullptr) << last_error_text();
        SOCKET peer = ::accept(l, nullptr, nullptr);
        ASSERT_NE(peer, INVALID_SOCKET);
        ::closesocket(l);

        conn->set_read_timeout(60000);
        int got = 1;
        bool gone = false;
        std::chrono::steady_clock::duration waited{};
        std::thread reader([&] {
            uint8_t buf[64];
            const auto t0 = std::chrono::steady_clock::now();
            got = conn->recv(buf, sizeof buf, 0);
            waited = std::chrono::steady_clock::now() - t0;
            gone = conn->f_is_close(got);
        });
        ::Sleep(200);  // the receive is waiting by now; if not, it finds the close at once
        if (reset) {
            linger lg{1, 0};  // closing with a zero linger resets the connection
            ::setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
        }
        ::closesocket(peer);
        reader.join();
        EXPECT_LE(got, 0);
        EXPECT_TRUE(gone) << "result " << got << ": " << last_error_text();
        EXPECT_LT(waited, std::chrono::seconds(30)) << "the receive waited out its time-out";
    }
}
