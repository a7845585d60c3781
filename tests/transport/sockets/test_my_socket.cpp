// Socket wrappers against independent loopback peers.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "my_socket.h"
#include "net_loopback.h"

using namespace MySocket;
using netpeer::Listener;
using netpeer::LogCapture;
using netpeer::Sock;

namespace {

// Both ends of one loopback connection. When connecting fails, conn is null and peer stays a
// default Sock, so tests check the two before using them.
struct Pair {
    std::shared_ptr<TcpConn> conn;  // ours
    Sock peer;                      // the test's end
};

Pair connect_pair(Listener& l) {
    Pair p;
    // The client is gone when this function returns; the connection has to work without it.
    MyTcpClient client;
    // The system completes the handshake from the listener's queue, so connecting first and
    // accepting afterwards works in a single thread.
    p.conn = client.connect("127.0.0.1", l.port());
    if (p.conn) p.peer = l.accept();
    return p;
}

// Joins the lines without a separator, so that a test can search the whole log without knowing
// which line holds the text.
std::string lines_joined(LogCapture& cap) {
    std::string all;
    for (const auto& l : cap.lines()) all += l;
    return all;
}

}  // namespace

TEST(NetAddress, ParsesDottedDecimalOrAnyAndReportsFailures) {
    struct Case {
        const char* ip;
        int ret;
        uint32_t host_order;
    } cases[] = {
        {"", 0, INADDR_ANY},
        {"127.0.0.1", 0, 0x7f000001u},
        {"10.1.2.3", 0, 0x0a010203u},
        {"256.1.1.1", 1, 0},
        {"not an ip", 1, 0},
        {"1.2.3", 1, 0},
    };
    for (const auto& c : cases) {
        // A capture for each case keeps the counts below to this one address.
        LogCapture cap;
        sockaddr_in a{};
        // Filled with ones beforehand, so that the 0 expected after a failure must have been
        // written by the call.
        a.sin_addr.s_addr = 0xffffffffu;
        EXPECT_EQ(ip_to_socket_in(AF_INET, &a, c.ip, 4321), c.ret) << c.ip;
        // Family and port are expected even when the address text can't be parsed.
        EXPECT_EQ(a.sin_family, AF_INET);
        EXPECT_EQ(ntohs(a.sin_port), 4321);
        EXPECT_EQ(ntohl(a.sin_addr.s_addr), c.host_order) << c.ip;
        // A failure is reported as two assertion lines, a success not at all.
        size_t expect_lines = c.ret ? 1 : 0;
        EXPECT_EQ(cap.count({"ip_to_socket_in: ", "assert_str(error == 1, \"\")"}), expect_lines);
        EXPECT_EQ(cap.count({"ip_to_socket_in: ", "assert_str(error == 0, \"\")"}), expect_lines);
    }
}

TEST(NetAddress, LoopbackCheck) {
    struct Case {
        const char* ip;
        bool loop;
    } cases[] = {{"127.0.0.1", true},   {"127.255.255.254", true}, {"127.1.2.3", true},
                 {"128.0.0.1", false},  {"126.255.255.255", false}, {"10.0.0.1", false},
                 {"0.0.0.0", false},    {"", false},                {"localhost", false},
                 {"127.0.0.1 ", false}, {"::1", false}};
    for (const auto& c : cases) EXPECT_EQ(is_loopback_ipv4(std::string(c.ip)), c.loop) << c.ip;
}

TEST(NetTcp, ConnectRefusedGivesNothingWithTheReason) {
    uint16_t port;
    {
        // Borrows a port that was free a moment ago; once the block ends, a connection to it is
        // refused.
        Listener l;
        port = l.port();
    }  // closed: nothing listens there now
    MyTcpClient client;
    auto conn = client.connect("127.0.0.1", port);
    EXPECT_EQ(conn, nullptr);
    // The error code is that of the last socket call, so it is checked before another one can
    // replace it.
    EXPECT_EQ(static_cast<int>(TSockErrno()), ECONNREFUSED);
    EXPECT_FALSE(last_error_text().empty());
}

TEST(NetTcp, ConnectWithUnusableAddressIsRefusedWithoutTrying) {
    for (const char* ip : {"", "999.0.0.1", "nohost"}) {
        MyTcpClient client;
        EXPECT_EQ(client.connect(ip, 80), nullptr) << ip;
        // An empty text means "any address" to ip_to_socket_in, but it names no destination, so
        // connecting treats it like a malformed one.
        EXPECT_EQ(static_cast<int>(TSockErrno()), EADDRNOTAVAIL) << ip;
    }
}

TEST(NetTcp, ConnectToUnansweringListenerTimesOut) {
    // A listener whose accept queue is full drops further connection
    // requests, so the connect is never answered within the wait.
    Listener l(0);
    // Keeps the filling sockets open to the end of the test; closing them earlier could free
    // places in the queue.
    std::vector<Sock> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Non-blocking, because the later fillers get no answer either and would hold up the test
        // themselves.
        fcntl(fd, F_SETFL, O_NONBLOCK);
        sockaddr_in a = netpeer::loopback(l.port());
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        fillers.emplace_back(fd);
    }
    // Gives the handshakes that fit time to finish, so that the queue is full before the measured
    // attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    MyTcpClient client;
    auto t0 = std::chrono::steady_clock::now();
    auto conn = client.connect("127.0.0.1", l.port());
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(static_cast<int>(TSockErrno()), ETIMEDOUT);
    // The lower bound shows that the client really waited, instead of giving up at once with the
    // same error.
    EXPECT_GE(waited, std::chrono::milliseconds(400));
}

TEST(NetTcp, ReadTimeoutSilenceIsNotAClose) {
    Listener l;
    auto p = connect_pair(l);
    ASSERT_TRUE(p.conn && p.peer.valid());
    p.conn->set_read_timeout(30);
    uint8_t buf[16];
    int n = p.conn->recv(buf, sizeof(buf), 0);
    EXPECT_EQ(n, -1);
    // The value -1 alone does not decide: after a time-out it means "nothing yet", while on a
    // closed connection the same -1 is reported as closed.
    EXPECT_FALSE(p.conn->f_is_close(n));

    ASSERT_TRUE(p.peer.send_all("hello"));
    n = p.conn->recv(buf, sizeof(buf), TcpConn::peek_flag);
    ASSERT_EQ(n, 5);
    EXPECT_FALSE(p.conn->f_is_close(n));
    n = p.conn->recv(buf, sizeof(buf), 0);  // the peek left the bytes there
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
}

TEST(NetTcp, PeerCloseAndResetAreSeenAsClosed) {
    // The soft case is an orderly close, where recv() gives 0; the hard one is a reset, where it
    // fails with ECONNRESET. Hence the check for zero or less.
    for (bool hard : {false, true}) {
        Listener l;
        auto p = connect_pair(l);
        ASSERT_TRUE(p.conn && p.peer.valid());
        p.conn->set_read_timeout(1000);
        if (hard)
            p.peer.reset_hard();
        else
            p.peer.reset();
        uint8_t buf[16];
        int n = p.conn->recv(buf, sizeof(buf), 0);
        EXPECT_LE(n, 0) << "hard=" << hard;
        EXPECT_TRUE(p.conn->f_is_close(n)) << "hard=" << hard;
        if (hard) {
            EXPECT_EQ(static_cast<int>(TSockErrno()), ECONNRESET);
        }
    }
}

TEST(NetTcp, SendAfterPeerVanishedFailsWithoutKillingTheProcess) {
    // Peer closes (orderly, then reset) while we keep sending: the sends
    // must turn into -1, not into a process-ending signal.
    for (bool hard : {false, true}) {
        Listener l;
        auto p = connect_pair(l);
        ASSERT_TRUE(p.conn && p.peer.valid());
        std::vector<uint8_t> chunk(64 * 1024, 0x55);
        ASSERT_GT(p.conn->send(chunk.data(), static_cast<int>(chunk.size())), 0);
        if (hard)
            p.peer.reset_hard();
        else
            p.peer.reset();
        int last = 0;
        for (int i = 0; i < 200 && last >= 0; ++i) {
            // The first sends after the peer is gone may still succeed, because the stack takes
            // the bytes before it learns of the close. A full buffer is turned back into 0 to keep
            // the loop going; with 200 rounds the pauses add up to a second at most.
            last = p.conn->send(chunk.data(), static_cast<int>(chunk.size()));
            if (last < 0 && sock_platform::error_would_block(TSockErrno())) {
                last = 0;  // buffer full: try again
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        EXPECT_EQ(last, -1) << "hard=" << hard;
        uint8_t buf[16];
        int n = p.conn->recv(buf, sizeof(buf), 0);
        EXPECT_TRUE(p.conn->f_is_close(n)) << "hard=" << hard;
    }
}

TEST(NetTcp, BlockingReadWaitsForData) {
    Listener l;
    auto p = connect_pair(l);
    ASSERT_TRUE(p.conn && p.peer.valid());
    // The largest value stands for waiting without a limit.
    p.conn->set_read_timeout(0xFFFFFFFFu);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        p.peer.send_all("late");
    });
    uint8_t buf[16];
    int n = p.conn->recv(buf, sizeof(buf), 0);
    // Joined before the ASSERT: a failing one returns from the test, and destroying a thread that
    // is still joinable ends the process.
    sender.join();
    ASSERT_EQ(n, 4);
    // Back to non-blocking without a wait: an empty socket answers at once.
    p.conn->set_read_timeout(0);
    EXPECT_EQ(p.conn->recv(buf, sizeof(buf), 0), -1);
}

// Whatever read time-out is set (none, a timed wait, blocking), a send that
// the stack cannot take at once fails instead of waiting for the peer.
TEST(NetTcp, SendNeverWaitsWhateverTheReadTimeout) {
    for (uint32_t t : {0u, 30u, 0xFFFFFFFFu}) {
        Listener l;
        auto p = connect_pair(l);
        ASSERT_TRUE(p.conn && p.peer.valid());
        p.conn->set_read_timeout(t);
        std::vector<uint8_t> chunk(64 * 1024, 0x55);
        int last = 1;
        // A partial send is positive and the loop goes on. 10000 chunks of 64 KiB are 625 MiB, far
        // more than socket buffers normally hold, so the loop should end by a refused send and not
        // by its count.
        for (int i = 0; i < 10000 && last > 0; ++i) last = p.conn->send(chunk.data(), static_cast<int>(chunk.size()));
        EXPECT_EQ(last, -1) << "timeout " << t;  // the peer reads nothing: the buffers fill up
        EXPECT_TRUE(sock_platform::error_would_block(TSockErrno())) << "timeout " << t;
    }
}

// Changing the read time-out back and forth: each receive follows the one
// in force, with data that comes 400 ms after the receive began.
TEST(NetTcp, ReadTimeoutChangesTakeEffectAtTheNextReceive) {
    Listener l;
    auto p = connect_pair(l);
    ASSERT_TRUE(p.conn && p.peer.valid());
    // The byte comes after 400 ms, so the waits of 3000, 2000 and no limit receive it, while 0 and
    // 30 give up before.
    struct Step {
        uint32_t timeout_ms;
        bool gets_data;
    } steps[] = {{3000, true}, {0, false}, {2000, true}, {30, false}, {0xFFFFFFFFu, true}, {0, false}};
    for (const Step& st : steps) {
        p.conn->set_read_timeout(st.timeout_ms);
        std::thread sender([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            p.peer.send_all("x");
        });
        uint8_t buf[16];
        const int n = p.conn->recv(buf, sizeof(buf), 0);
        // After the join the byte has been sent, so the read further down can collect it.
        sender.join();
        EXPECT_FALSE(p.conn->f_is_close(n)) << st.timeout_ms;
        if (st.gets_data) {
            EXPECT_EQ(n, 1) << st.timeout_ms;
        } else {
            EXPECT_EQ(n, -1) << st.timeout_ms;
            // Fetches the late byte; left in the socket, it would satisfy the next step's receive
            // at once and spoil that result.
            p.conn->set_read_timeout(3000);
            EXPECT_EQ(p.conn->recv(buf, sizeof(buf), 0), 1) << "the byte after " << st.timeout_ms;
        }
    }
}

TEST(NetTcp, DestructionRunsCallbackBeforeClosingAndLogs) {
    Listener l;
    // Started before the connection is made, because the line written on its creation is checked
    // as well.
    LogCapture cap;
    auto p = connect_pair(l);
    ASSERT_TRUE(p.conn);
    // The number is remembered because it is needed in the callback and in the log texts, after
    // the connection object is gone.
    const int fd = p.conn->get_handle();
    bool ran = false, open_in_cb = false;
    p.conn->register_del([&] {
        ran = true;
        // fcntl fails on a closed descriptor, so success proves that the callback ran before the
        // close.
        open_in_cb = fcntl(fd, F_GETFD) != -1;
    });
    EXPECT_EQ(p.conn->set_keepalive(10, 3, 3), e_error_normal);
    EXPECT_EQ(p.conn->set_nodelay(true), 0);
    // Drops the last reference, so the destructor has finished by the time the checks below run.
    p.conn.reset();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(open_in_cb);
    std::string log = lines_joined(cap);
    const std::string fds = std::to_string(fd);
    EXPECT_NE(log.find("TcpConn: TcpConn new " + fds + "\n\n"), std::string::npos);
    EXPECT_NE(log.find("~TcpConn: TcpConn close " + fds + "\n\n"), std::string::npos);
    EXPECT_NE(log.find(") close: TcpConn close " + fds + "\n\n"), std::string::npos);
    // The peer sees the close.
    EXPECT_EQ(p.peer.recv_some(1, 2000), "");
}

TEST(NetTcp, CloseTwiceReportsAlreadyClosed) {
    Listener l;
    auto p = connect_pair(l);
    ASSERT_TRUE(p.conn);
    EXPECT_EQ(p.conn->close(), 0);
    // A second close is reported as an error instead of passing silently.
    EXPECT_EQ(p.conn->close(), e_error_error);
    uint8_t b[4];
    int n = p.conn->recv(b, 4, 0);
    EXPECT_EQ(n, -1);
    // After our own close the -1 counts as closed, so a reading loop would end instead of waiting
    // for more data.
    EXPECT_TRUE(p.conn->f_is_close(n));
    EXPECT_EQ(p.conn->send(b, 4), -1);
}

TEST(NetUdp, BindsFreePortAndRefusesASecondBindOnIt) {
    LogCapture cap;
    MyUdp a;
    // Port 0 lets the system choose, and the empty address binds to every interface; the chosen
    // port is read back below.
    ASSERT_EQ(a.bind("", 0), 0);
    uint16_t port = a.local_port();
    ASSERT_NE(port, 0);
    MyUdp b;
    EXPECT_EQ(b.bind("", port), 1);
    // The assertion line carries the port after an empty text, so port 40000 would read
    // assert_str(error == 0, """40000").
    const std::string msg = "assert_str(error == 0, \"\"\"" + std::to_string(port) + "\")";
    // Exactly one such line: the successful first bind must not have logged it.
    EXPECT_EQ(cap.count({") bind: ", msg}), 1u);
    MyUdp c;
    EXPECT_EQ(c.bind("bad ip", 0), 1);
}

TEST(NetUdp, DatagramsBothWaysAndOversizedOneIsRefused) {
    MyUdp u;
    ASSERT_EQ(u.bind("127.0.0.1", 0), 0);
    netpeer::Udp peer;

    // Our sender to the peer.
    auto to_peer = u.connect("127.0.0.1", peer.port());
    // The length is given so that the text includes the NUL in its middle; all 7 bytes must
    // arrive.
    const std::string hello = std::string("abc\0def", 7);
    EXPECT_EQ(to_peer->send(reinterpret_cast<const uint8_t*>(hello.data()), 7), 7);
    std::string got;
    ASSERT_TRUE(peer.recv(got, 2000));
    EXPECT_EQ(got, hello);

    // A datagram longer than the buffer is consumed and refused whole; the
    // next one arrives intact.
    peer.send_to(u.local_port(), std::string(2000, 'x'));
    peer.send_to(u.local_port(), "small");
    // recvfrom does not wait for data, so the test first waits until a datagram is there.
    ASSERT_TRUE(netpeer::readable(u.get_handle(), 2000));
    uint8_t buf[1024];
    sockaddr_in from{};
    // 2000 bytes do not fit into 1024. Instead of handing over a cut-off start, the call gives -1,
    // and the datagram is gone from the queue.
    EXPECT_EQ(u.recvfrom(buf, sizeof(buf), &from), -1);
    ASSERT_TRUE(netpeer::readable(u.get_handle(), 2000));
    ASSERT_EQ(u.recvfrom(buf, sizeof(buf), &from), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "small");
    EXPECT_EQ(ntohs(from.sin_port), peer.port());
    EXPECT_TRUE(is_loopback_ipv4(from));
    // Nothing pending: -1 at once.
    EXPECT_EQ(u.recvfrom(buf, sizeof(buf), nullptr), -1);
}

TEST(NetUdp, SenderWithoutDestinationSendsNothing) {
    MyUdp u;
    ASSERT_EQ(u.bind("127.0.0.1", 0), 0);
    // An unusable address still yields a sender object, so the caller need not check for null; its
    // send reports 0 bytes.
    auto bad = u.connect("no.such.ip", 9);
    const uint8_t b[1] = {1};
    EXPECT_EQ(bad->send(b, 1), 0);
    auto good = u.connect("127.0.0.1", 9);
    bool ran = false;
    good->register_del([&] { ran = true; });
    EXPECT_EQ(good->close(), 0);
    // A closed sender behaves like one without a destination: 0 and not -1, unlike a closed TCP
    // connection.
    EXPECT_EQ(good->send(b, 1), 0);
    // By the time the sender is destroyed its callback must have run, even though it was closed
    // before.
    good.reset();
    EXPECT_TRUE(ran);
    // The socket is shared: closing a sender leaves it usable.
    EXPECT_NE(u.get_handle(), kInvalidSock);
    EXPECT_NE(u.local_port(), 0);
}
