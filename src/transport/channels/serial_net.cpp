#include "serial_net.h"

#include <climits>
#include <new>
#include <stdexcept>
#include <vector>

#include "endpoint_claim.h"
#include "host_claims.h"
#include "net_channel.h"
#include "serial_errors.h"
#include "wq_log.h"

std::unique_ptr<ISerialAb> make_net_channel(const std::string& port, const Timeout& timeout, const ClaimHolder& me) {
    return std::make_unique<SerialNet>(port, timeout, listen_hub(), me);
}

namespace {

// The socket calls take an int, so a larger count is cut: 3000000000 becomes 2147483647 and the
// caller sees a short count.
int clamp_int(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

std::string does_not_exist(const std::string& port) {
    return "Specified port, " + port + ", does not exist.";
}

}  // namespace

SerialNet::SerialNet(const std::string& port, HubRegistry& reg)
    : SerialNet(port, Timeout::channelDefault(), reg) {}

SerialNet::SerialNet(const std::string& port, const Timeout& t, HubRegistry& reg)
    : SerialNet(port, t, reg, ClaimHolder()) {}

SerialNet::SerialNet(const std::string& port, const Timeout& t, HubRegistry& reg, const ClaimHolder& me)
    : m_me(me), m_timeout(t), registry(reg) {
    m_me.port = port;
    switch (registry.claim(port, this)) {
        case HubRegistry::Claim::absent:
            THROW_IO_EXCEPTION(does_not_exist(port));
        case HubRegistry::Claim::taken:
            THROW_IO_EXCEPTION("Serial port already open.");
        case HubRegistry::Claim::ok:
            break;
    }
    conn = std::make_unique<IIITcpConn>();
    conn->serial_port = port;
    try {
        _open();
        _b_open = true;
    } catch (const PortBusyException&) {
        // Not a failure of this channel: whoever opened it says who holds it.
        registry.release(port, this);
        throw;
    } catch (const std::exception& e) {
        // 357 is the code this failure has always carried in the log.
        WQ_LOG("%d %s\n\n", 357, e.what());
        registry.release(port, this);
        throw;  // the caller gets the reason, not just "it failed"
    }
}

SerialNet::~SerialNet() {
    registry.release(conn->serial_port, this);
    // Not close(), which throws on a channel already closed.
    _close();
}

std::shared_ptr<MySocket::TcpConn> SerialNet::current() const {
    std::lock_guard<std::mutex> lk(conn_mu);
    return m_open.load(std::memory_order_relaxed) ? conn->conn : nullptr;
}

// The connection object stays held: the owner thread may be reading from it
// without a share of its own. It lets go at its next open or close.
void SerialNet::drop(const std::shared_ptr<MySocket::TcpConn>& failed) {
    {
        std::lock_guard<std::mutex> lk(conn_mu);
        if (conn->conn != failed || !m_open.load(std::memory_order_relaxed)) return;  // already replaced
        m_open.store(false, std::memory_order_release);
    }
    failed->shutdown(MySocket::TcpConn::shut_both);
}

void SerialNet::_open() {
    const std::string& port = conn->serial_port;
    if (port.empty()) THROW_(std::invalid_argument, "Empty port is invalid.");
    if (current()) THROW_(SerialException, "Serial port already open.");
    _close();  // a connection that failed under a writer is still held
    std::string ip;
    uint16_t tcp_port = 0;
    if (!registry.endpoint(port, ip, tcp_port)) THROW_IO_EXCEPTION(does_not_exist(port));
    claim_endpoint_of(ip, tcp_port);

    MySocket::MyTcpClient client;
    std::shared_ptr<MySocket::TcpConn> c = client.connect(ip, tcp_port);
    if (!c) {
        THROW_IO_EXCEPTION("Unknown error opening the serial port: " + MySocket::last_error_text() +
                           "socket ip/port" + ip + std::to_string(tcp_port));
    }
    c->set_read_timeout(m_timeout.read_timeout_constant);
    c->set_nodelay(true);
    c->set_keepalive(10, 3, 3);
    refuse_if_busy(*c);
    std::lock_guard<std::mutex> lk(conn_mu);
    conn->conn = std::move(c);
    m_fresh = true;
    m_open.store(true, std::memory_order_release);
}

void SerialNet::claim_endpoint_of(const std::string& ip, uint16_t tcp_port) {
    const std::string endpoint = HostClaims::net_endpoint(ip, tcp_port);
    if (endpoint == m_claim_endpoint) return;
    std::unique_ptr<ClaimFile> fresh = claim_endpoint(endpoint, m_me);  // raises when busy
    m_claim = std::move(fresh);
    m_claim_endpoint = endpoint;
}

namespace {

[[noreturn]] void throw_refused(const std::string& holder) {
    PortBusyException::Holder h;
    h.detail = holder.empty() ? std::string("the hub serves the box to another connection")
                              : "the hub serves the box to " + holder;
    throw PortBusyException(std::move(h));
}

}  // namespace

void SerialNet::refuse_if_busy(MySocket::TcpConn& c) {
    // Only peeked: whatever the box itself sent stays for the first read.
    std::vector<uint8_t> head(kTunnelRefusalMax);
    c.set_read_timeout(kTunnelRefusalWaitMs);
    const int n = c.recv(head.data(), static_cast<int>(head.size()), MySocket::TcpConn::peek_flag);
    c.set_read_timeout(m_timeout.read_timeout_constant);
    std::string holder;
    if (n > 0 && parse_tunnel_refusal(head.data(), static_cast<size_t>(n), &holder)) {
        c.shutdown(MySocket::TcpConn::shut_both);
        throw_refused(holder);
    }
}

void SerialNet::_close() {
    std::shared_ptr<MySocket::TcpConn> old;
    {
        std::lock_guard<std::mutex> lk(conn_mu);
        old = std::move(conn->conn);
        m_open.store(false, std::memory_order_release);
    }
    if (old) old->shutdown(MySocket::TcpConn::shut_both);
    // `old` lets go here; the socket closes with its last holder.
}

void SerialNet::setTimeout(const Timeout& t) {
    // Kept even without a connection; the next _open() applies it.
    m_timeout = t;
    if (auto c = current()) c->set_read_timeout(t.read_timeout_constant);
}

size_t SerialNet::write(const std::string& data) {
    std::shared_ptr<MySocket::TcpConn> c = current();
    if (!c) THROW_(PortNotOpenedException, "write");
    // Must return before the send, because a send result of 0 counts as a failure below.
    if (data.empty()) return 0;
    const int n = c->send(reinterpret_cast<const uint8_t*>(data.data()), clamp_int(data.size()));
    if (n > 0) return static_cast<size_t>(n);
    // The error text is fetched before drop(), whose socket calls could change the last error.
    const std::string desc = "Error while writing to the serial port: " + MySocket::last_error_text();
    drop(c);
    THROW_IO_EXCEPTION(desc);
}

// Only the owner thread replaces the connection or lets it go, so its reads
// use it without the lock and the share a writer takes.
size_t SerialNet::read(uint8_t* buf, size_t size) {
    MySocket::TcpConn* c = m_open.load(std::memory_order_acquire) ? conn->conn.get() : nullptr;
    if (!c) THROW_(PortNotOpenedException, "read");
    if (buf == nullptr || size == 0) return 0;
    const int n = c->recv(buf, clamp_int(size), 0);
    if (n > 0) {
        // A refusal that came after the open's watch: the hub's word, not
        // the box's bytes.
        if (m_fresh) {
            m_fresh = false;
            std::string holder;
            if (parse_tunnel_refusal(buf, static_cast<size_t>(n), &holder)) {
                _close();
                throw_refused(holder);
            }
        }
        return static_cast<size_t>(n);
    }
    if (c->f_is_close(n)) {
        // An orderly close leaves no socket error to describe.
        const std::string why = n == 0 ? std::string("Connection closed by peer") : MySocket::last_error_text();
        _close();
        THROW_IO_EXCEPTION("Error while reading from the serial port: " + why);
    }
    return 0;
}

std::string SerialNet::read(size_t size) {
    std::vector<uint8_t> buf;
    try {
        // The whole requested size is allocated first; a size that cannot be allocated gives an
        // empty string, just as a read without data does.
        buf.resize(size);
    } catch (const std::bad_alloc&) {
        return std::string();
    } catch (const std::length_error&) {
        return std::string();
    }
    const size_t n = read(buf.data(), buf.size());
    return std::string(reinterpret_cast<const char*>(buf.data()), n);
}

bool SerialNet::isOpen() { return m_open.load(std::memory_order_acquire); }

void SerialNet::close() {
    // _b_open outlives a dropped connection: after a failed read isOpen() is false, yet one
    // close() still succeeds and the next one throws.
    if (!_b_open) throw SerialException("Serial port already close.");
    _close();
    _b_open = false;
}

void SerialNet::open() {
    _open();
    _b_open = true;
}
