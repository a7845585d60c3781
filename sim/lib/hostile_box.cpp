#include "hostile_box.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "frame_builder.h"
#include "wq_time.h"

namespace kro_sim {

namespace {
constexpr int kFramesPerChunk = 32;
constexpr size_t kJunkChunk = 4096;
}  // namespace

HostileBox::HostileBox(BoxConfig cfg, HostileAttack attack) : m_logic(std::move(cfg)), m_attack(std::move(attack)) {
    char name[128] = {};
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) throw std::runtime_error("hostile box: openpty failed");
    struct termios tio {};
    tcgetattr(m_slave, &tio);
    // Raw mode, or the terminal would echo the box's bytes back to it and translate line ends.
    cfmakeraw(&tio);
    tcsetattr(m_slave, TCSANOW, &tio);
    // Without this a write to a full terminal could block the thread, and the destructor's join
    // with it.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_port = name;
    m_logic.set_emitter([this](std::string&& bytes, bool) {
        std::lock_guard<std::mutex> lk(m_mu);
        m_answers.append(bytes);
        return true;
    });
    m_thread = std::thread([this] { run(); });
}

HostileBox::~HostileBox() {
    // The thread uses m_master and m_logic, so it must end before either is torn down.
    m_stop = true;
    m_thread.join();
    m_logic.set_emitter(nullptr);
    ::close(m_master);
    ::close(m_slave);
}

PortInfoAb HostileBox::port_info() const {
    PortInfoAb p;
    p.port = m_port;
    p.description = "hostile box (" + m_port + ")";
    p.hardware_id = "USB\\VID_303A&PID_4001\\" + m_logic.box_mac();
    p.hub_name = kLocalHubName;
    p.slot_id = 0;
    return p;
}

std::string HostileBox::next_chunk() {
    if (m_attack.kind == HostileAttack::Kind::junk) {
        std::string out;
        while (out.size() < kJunkChunk) out += m_attack.junk;
        return out;
    }
    const int head_type = m_logic.config().head_type;
    const int64_t steady = get_cur_time_ms();
    const int64_t now = m_logic.device_now_ms(steady);
    int frames = kFramesPerChunk;
    if (m_attack.packets_per_s > 0) {
        // Paced: the packets due since the count started, never a burst of
        // more than one chunk after a stall.
        if (m_paced_since_ms < 0) m_paced_since_ms = steady;
        const int64_t due = (steady - m_paced_since_ms) * m_attack.packets_per_s / 1000 + 1;
        frames = static_cast<int>(std::min<int64_t>(kFramesPerChunk, std::max<int64_t>(0, due - m_paced_sent)));
        m_paced_sent = std::max(m_paced_sent + frames, due);
    }
    std::string out;
    for (int i = 0; i < frames; ++i) {
        Q5CaptureSpec pkt = q5_capture_spec_for_head(head_type, m_next_id, now);
        if (m_attack.kind == HostileAttack::Kind::bad_shape) {
            pkt.eeg_sample_rate = m_attack.claimed_rate;
            pkt.eeg_sample_len = m_attack.claimed_samples;
        }
        const std::vector<uint8_t> frame = q5_build_capture_frame(pkt);
        out.append(frame.begin(), frame.end());
        // Any step, however large: the numbers wrap as they would on the wire.
        m_next_id = static_cast<int64_t>(static_cast<uint64_t>(m_next_id) + static_cast<uint64_t>(m_attack.id_step));
    }
    m_packets += frames;
    return out;
}

void HostileBox::run() {
    std::string out;
    uint8_t buf[1024];
    while (!m_stop.load()) {
        if (out.empty()) {
            std::lock_guard<std::mutex> lk(m_mu);
            out.swap(m_answers);
        }
        if (out.empty() && m_logic.streaming() && !m_paused.load()) out = next_chunk();
        struct pollfd p {m_master, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, 5) < 0) continue;
        if (p.revents & POLLIN) {
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n > 0) m_logic.on_host_bytes(buf, static_cast<size_t>(n), get_cur_time_ms());
        }
        if (!out.empty() && (p.revents & POLLOUT)) {
            const ssize_t n = ::write(m_master, out.data(), out.size());
            if (n > 0) {
                out.erase(0, static_cast<size_t>(n));
                m_bytes += static_cast<uint64_t>(n);
            }
        }
    }
}

}  // namespace kro_sim
