// A box played by the test on the master side of a pseudo-terminal: it
// records every byte the library writes and answers commands as told.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "port_info.h"
#include "pty_pair.h"

class FakeBox {
public:
    // Returns the bytes to send in answer to one command line (CR LF removed).
    using Responder = std::function<std::string(const std::string& command)>;

    explicit FakeBox(Responder responder, std::string hardware_id = "USB\\VID_303A&PID_4001\\5A")
        : m_responder(std::move(responder)), m_hardware_id(std::move(hardware_id)) {}
    ~FakeBox() { stop(); }
    FakeBox(const FakeBox&) = delete;
    FakeBox& operator=(const FakeBox&) = delete;

    // Bytes already waiting when the library opens the port (a box caught
    // in the middle of streaming).
    void preload(const std::string& bytes) { m_pty.send(bytes); }
    // Sends `chunk` on every pass, without end, until stopped.
    void stream_forever(std::string chunk) { m_stream = std::move(chunk); }

    void start() {
        m_run = true;
        m_thread = std::thread([this] { loop(); });
    }
    void stop() {
        if (m_run.exchange(false)) m_thread.join();
    }

    const std::string& name() const { return m_pty.name(); }
    PortInfoAb port_info() const {
        PortInfoAb p;
        p.port = m_pty.name();
        p.description = "fake box";
        p.hardware_id = m_hardware_id;
        return p;
    }
    std::string received() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_received;
    }

    // Answer in the box's own shape: "AT OK", the result line, CR LF.
    static std::string box_info_answer(const std::string& json) {
        return "AT OK\r\nbox_info:" + json + "\r\n";
    }
    static std::string box_json(const std::string& id, const std::string& mac) {
        return "{\"boxId\":\"" + id + "\",\"boxMac\":\"" + mac +
               "\",\"boxName\":\"box-test\",\"boxType\":1,\"headMac\":\"\",\"headType\":0,"
               "\"headConnState\":0}";
    }
    // A box that answers "AT+box_info?" with `answer` and nothing else.
    static Responder answers_info_with(std::string answer) {
        return [answer](const std::string& cmd) { return cmd == "AT+box_info?" ? answer : ""; };
    }
    // A well-behaved box: its description for "AT+box_info?".
    static Responder proper_box(const std::string& id, const std::string& mac) {
        return answers_info_with(box_info_answer(box_json(id, mac)));
    }

private:
    void try_send(const std::string& bytes) {
        // Never blocks: what does not fit is dropped, as a full USB buffer would.
        (void)!::write(m_pty.master(), bytes.data(), bytes.size());
    }

    void loop() {
        std::string line;
        while (m_run) {
            if (!m_stream.empty()) try_send(m_stream);
            struct pollfd p {m_pty.master(), POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN)) continue;
            char buf[1024];
            ssize_t r = ::read(m_pty.master(), buf, sizeof buf);
            if (r <= 0) continue;
            {
                std::lock_guard<std::mutex> lk(m_mtx);
                m_received.append(buf, static_cast<size_t>(r));
            }
            line.append(buf, static_cast<size_t>(r));
            for (size_t end; (end = line.find("\r\n")) != std::string::npos;) {
                std::string answer = m_responder(line.substr(0, end));
                line.erase(0, end + 2);
                if (!answer.empty()) try_send(answer);
            }
        }
    }

    PtyPair m_pty;
    Responder m_responder;
    std::string m_hardware_id;
    std::string m_stream;
    std::atomic<bool> m_run{false};
    std::thread m_thread;
    std::mutex m_mtx;
    std::string m_received;
};
