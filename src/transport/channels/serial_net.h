// The byte channel of a box behind a network hub: port "netPort_<id>" is
// looked up in the hub registry, claimed, and reached over TCP at the
// endpoint the hub announced. The TCP stream carries exactly the box's
// serial byte stream.
//
// Before it connects, the channel claims the endpoint for this process on
// the whole computer (host_claims.h) and keeps the claim for its life, so
// that no other program here talks to the box meanwhile; and a hub that
// serves the box to another tunnel and refuses this one is told from a box
// that says nothing. Both raise PortBusyException.
//
// Threads: the owner thread opens, closes, reads and sets time-outs; other
// threads may write and ask isOpen() at the same time. Every write works on
// its own share of the current connection, and only the owner replaces the
// connection or lets it go, so neither pulls it from under an operation in
// progress.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "claim_file.h"
#include "claim_holder.h"
#include "hub_registry.h"
#include "i_serial_ab.h"
#include "my_socket.h"
#include "timeout.h"

class SerialNet : public ISerialAb {
public:
    // Claims the port in `registry` and connects. Raises IOException when
    // the port is unknown, hidden or claimed by another channel, and the
    // open failure otherwise (the claim is then given back).
    explicit SerialNet(const std::string& port, HubRegistry& registry = listen_hub());
    // The same, with a time-out record; only read_timeout_constant matters
    // (the longest a read waits for data).
    SerialNet(const std::string& port, const Timeout& t, HubRegistry& registry = listen_hub());
    // The same, claiming the endpoint on this computer in the name of `me`.
    SerialNet(const std::string& port, const Timeout& t, HubRegistry& registry, const ClaimHolder& me);
    ~SerialNet() override;
    SerialNet(const SerialNet&) = delete;
    SerialNet& operator=(const SerialNet&) = delete;

    void setTimeout(const Timeout& t) override;
    // One send of all bytes; returns what was taken (possibly fewer). A send
    // that takes nothing drops the connection and raises IOException.
    size_t write(const std::string& data) override;
    std::string read(size_t size) override;
    // Waits up to the read time-out for data; 0 when none came. A closed
    // connection drops it and raises IOException.
    size_t read(uint8_t* buf, size_t size) override;
    // While a connection is held and has not failed.
    bool isOpen() override;
    // SerialException "Serial port already close." when not opened.
    void close() override;
    // Connects again after close() or a failure.
    void open() override;

private:
    struct IIITcpConn {
        std::shared_ptr<MySocket::TcpConn> conn;
        std::string serial_port;
    };

    void _open();
    void _close();
    // Holds the claim on ip:tcp_port (a hub that moved the device gets a
    // fresh claim first); PortBusyException when another program has it.
    void claim_endpoint_of(const std::string& ip, uint16_t tcp_port);
    // PortBusyException when the fresh connection `c` is a hub's refusal.
    void refuse_if_busy(MySocket::TcpConn& c);
    // The connection while open, else null.
    std::shared_ptr<MySocket::TcpConn> current() const;
    // Marks `failed` closed and shuts it down if it is still the current
    // connection (from any thread; the owner lets go of it).
    void drop(const std::shared_ptr<MySocket::TcpConn>& failed);

    ClaimHolder m_me;
    std::unique_ptr<ClaimFile> m_claim;  // null: claims are off here
    std::string m_claim_endpoint;
    std::unique_ptr<IIITcpConn> conn;
    Timeout m_timeout;
    bool _b_open = false;
    HubRegistry& registry;
    mutable std::mutex conn_mu;  // guards changes of conn->conn and m_open
    std::atomic<bool> m_open{false};  // conn->conn is set and has not failed
    bool m_fresh = false;  // owner thread: no byte read from this connection yet
};
