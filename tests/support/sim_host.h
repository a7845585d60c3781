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
#include "ring_bytes.h"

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

// Cuts frames out of a byte stream with the library's framer.
class Framer {
public:
    Framer() {
        m_ring = ring_bytes_creat(64 * 1024, std::malloc, nullptr);
        T_MParserNew a{};
        a.start = const_cast<uint8_t*>(kQ5FrameMarker);
        a.start_len = kQ5MarkerLen;
        a.header_len = kQ5FixedLen;
        a.max_len = kQ5MaxFrameLen;
        a.get_len_cb = q5_msg_get_len;
        a.msg_read_cb = [](void* arg, void* dst, int32_t n) {
            return ring_bytes_get(static_cast<RingBytes*>(arg), static_cast<uint8_t*>(dst), n);
        };
        a.ex_arg = m_ring;
        m_parser = msg_parser_creat(&a, std::malloc);
    }
    ~Framer() {
        msg_parser_del(m_parser, std::free);
        ring_bytes_del(m_ring, std::free);
    }
    Framer(const Framer&) = delete;
    Framer& operator=(const Framer&) = delete;

    // Whole frames (marker to trailer) found in `bytes`, after earlier input.
    std::vector<std::vector<uint8_t>> feed(const std::string& bytes) {
        std::vector<std::vector<uint8_t>> out;
        size_t pos = 0;
        while (pos < bytes.size()) {
            const size_t n = std::min<size_t>(bytes.size() - pos, 8192);
            ring_bytes_put(m_ring, reinterpret_cast<const uint8_t*>(bytes.data() + pos), static_cast<int32_t>(n));
            pos += n;
            for (;;) {
                const int32_t before = ring_bytes_get_size(m_ring);
                void* f = msg_parser_read_static(m_parser);
                if (f) {
                    const uint8_t* b = static_cast<const uint8_t*>(f);
                    out.emplace_back(b, b + q5_msg_get_len(f));
                } else if (before == 0 || ring_bytes_get_size(m_ring) == before) {
                    break;
                }
            }
        }
        return out;
    }

private:
    RingBytes* m_ring = nullptr;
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
