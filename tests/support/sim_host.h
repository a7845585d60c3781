// The PC side of a simulated box in tests: the pty opened like a serial port,
// and a framer built from the project's own ring buffer, frame parser and
// length rule, so that frames are cut exactly as the library cuts them.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msg_parser.h"
#include "q5_protocol.h"
#include "q5_framer.h"

namespace sim_test {

class HostPort {
public:
    explicit HostPort(const std::string& path) {
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd >= 0) {
            struct termios tio {};
            tcgetattr(m_fd, &tio);
            cfmakeraw(&tio);
            tcsetattr(m_fd, TCSANOW, &tio);
        }
    }
    ~HostPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    void write(const std::string& s) { (void)!::write(m_fd, s.data(), s.size()); }

    // Reads until `done(bytes so far)` or the time-out; false on hang-up.
    bool read_until(std::string& out, const std::function<bool(const std::string&)>& done, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done(out)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return true;
            struct pollfd p {m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            const ssize_t r = ::read(m_fd, buf, sizeof buf);
            if (r > 0) {
                out.append(buf, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                return false;  // the box went away
            }
        }
        return true;
    }
    std::string read_for(int ms) {
        std::string out;
        read_until(out, [](const std::string&) { return false; }, ms);
        return out;
    }
    std::string read_until_text(const std::string& text, int timeout_ms) {
        std::string out;
        read_until(out, [&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout_ms);
        return out;
    }

private:
    int m_fd = -1;
};

// Cuts frames out of a byte stream with the library's frame parser; every
// frame, whatever its check value says (the tests look at that themselves).
class Framer {
public:
    Framer() {
        T_MParserNew a = q5_parser_attr([](void*, void*, int32_t) { return int32_t{0}; }, nullptr);
        m_parser = msg_parser_creat(&a, std::malloc);
    }
    ~Framer() { msg_parser_del(m_parser, std::free); }
    Framer(const Framer&) = delete;
    Framer& operator=(const Framer&) = delete;

    // Whole frames (marker to trailer) found in `bytes`, after earlier input.
    std::vector<std::vector<uint8_t>> feed(const std::string& bytes) {
        std::vector<std::vector<uint8_t>> out;
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        size_t pos = 0;
        while (pos < bytes.size()) {
            int32_t used = 0;
            const size_t n = std::min<size_t>(bytes.size() - pos, 1 << 20);
            const void* f = msg_parser_push(m_parser, data + pos, static_cast<int32_t>(n), &used);
            pos += static_cast<size_t>(used);
            if (f != nullptr) {
                const uint8_t* b = static_cast<const uint8_t*>(f);
                out.emplace_back(b, b + q5_msg_get_len(const_cast<void*>(f)));
            } else if (used == 0) {
                break;
            }
        }
        return out;
    }

private:
    MsgParser* m_parser = nullptr;
};

// Frame fields (offsets from the first byte of "+Notify:").
inline uint32_t frame_length(const std::vector<uint8_t>& f) { return q5_rd_u32(f.data() + 16); }
inline uint16_t frame_cmd(const std::vector<uint8_t>& f) { return q5_rd_u16(f.data() + 20); }
inline const uint8_t* frame_payload(const std::vector<uint8_t>& f) { return f.data() + 22; }
inline uint16_t frame_check(const std::vector<uint8_t>& f) { return q5_rd_u16(f.data() + frame_length(f) + 6); }
inline bool frame_crc_ok(const std::vector<uint8_t>& f) {
    return wq_crc_check(f.data() + 8, static_cast<int32_t>(frame_length(f)));
}

}  // namespace sim_test
