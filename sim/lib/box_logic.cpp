// Command side of the simulated box: line splitting, the command log, the
// answers and the box description.
#include "box_logic.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "wq_time.h"

namespace kro_sim {

namespace {

constexpr size_t k_max_line = 4096;  // a longer run without a newline is logged as one line

// With a search position of 0, rfind tests only the start of s and does not scan the rest.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Empty text is not a number here, so "sync_time=" with nothing behind it is answered with an
// error. Signs, blanks and "0x", which strtoull would accept, fail as well.
bool is_hex_text(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        // The cast matters: isxdigit is undefined for a negative char, and the PC may send bytes
        // above 0x7F.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Parses lowercase or uppercase hexadecimal without prefix into *out.
bool parse_hex(const std::string& s, int64_t* out) {
    // Sixteen digits fill 64 bits; a longer text would make strtoull saturate. "3E8" gives 1000,
    // and "FFFFFFFFFFFFFFFF" wraps to -1. On failure *out keeps its value.
    if (!is_hex_text(s) || s.size() > 16) return false;
    *out = static_cast<int64_t>(std::strtoull(s.c_str(), nullptr, 16));
    return true;
}

}  // namespace

BoxLogic::BoxLogic(BoxConfig cfg) : m_cfg(std::move(cfg)) {
    // The two bases are one instant on two clocks: device time is m_dev_base plus the time elapsed
    // since m_steady_base. They must change together, as sync_time does below.
    m_steady_base = get_cur_time_ms();
    m_dev_base = get_cur_time_ms_stamp() + m_cfg.device_clock_offset_ms;
}

int64_t BoxLogic::clock_now_ms() const { return get_cur_time_ms(); }

void BoxLogic::set_emitter(Emitter emit) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_emit = std::move(emit);
}

void BoxLogic::set_packet_written_hook(PacketWrittenHook hook) {
    std::lock_guard<std::mutex> lk(m_hook_mu);
    // The hook is shared so that a packet_written() call already under way keeps its copy alive
    // when another thread replaces it. That call may still run the old hook after this method
    // returns.
    m_hook = hook ? std::make_shared<const PacketWrittenHook>(std::move(hook)) : nullptr;
    m_hook_on = m_hook != nullptr;
}

void BoxLogic::packet_written(int64_t pkg_id, int64_t steady_ns) {
    std::shared_ptr<const PacketWrittenHook> hook;
    {
        std::lock_guard<std::mutex> lk(m_hook_mu);
        hook = m_hook;
    }
    if (hook) (*hook)(pkg_id, steady_ns);  // called without a lock: it may call back
}

// Expects m_mu to be held. The emitter's result is ignored, so an answer refused by an unplugged
// transport is not repeated.
void BoxLogic::emit(std::string&& bytes, bool droppable) {
    flush_split_tail();  // nothing may land inside a split frame
    if (m_emit) m_emit(std::move(bytes), droppable);
}

// Both lines go out in one emit, so no frame can come between them: answer("stop_acq") sends "AT
// OK\r\nstop_acq\r\n".
void BoxLogic::answer(const std::string& result) { emit("AT OK\r\n" + result + "\r\n"); }

void BoxLogic::answer_error(const std::string& result) { emit("AT ERROR\r\n" + result + "\r\n"); }

// Input may be cut anywhere: an unfinished line stays in m_line until a later call completes it.
// m_mu is held throughout, so the emitter runs under it and must not call back into a method that
// locks it.
void BoxLogic::on_host_bytes(const uint8_t* data, size_t len, int64_t now_ms) {
    std::unique_lock<std::mutex> lk(m_mu);
    m_received.append(reinterpret_cast<const char*>(data), len);
    for (size_t i = 0; i < len; ++i) {
        m_line.push_back(static_cast<char>(data[i]));
        if (data[i] == '\n' || m_line.size() >= k_max_line) {
            std::string line;
            line.swap(m_line);
            handle_line(line, now_ms);
        }
    }
    lk.unlock();
    // notify_all, because wait_command() and wait_packets_sent() share m_cv with different
    // conditions; waking a single waiter could pick one whose condition does not hold yet.
    m_cv.notify_all();
}

void BoxLogic::handle_line(const std::string& line, int64_t now_ms) {
    // Recorded before the mute test, so tests also see commands that a silent box ignores.
    m_commands.push_back(line);
    if (mute()) return;  // a hung or restarting box hears nothing
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!starts_with(text, "AT+")) return;  // noise: no answer
    run_command(text.substr(3), now_ms);
}

void BoxLogic::run_command(const std::string& cmd, int64_t now_ms) {
    if (cmd == "stop_acq") {
        m_streaming = false;
        answer("stop_acq");
    } else if (cmd == "start_acq") {
        // A head must be connected, have an address and yield a valid shape; otherwise no stream
        // starts and one already running is left as it is.
        if (!m_cfg.head_connected || m_cfg.head_mac.empty() || !shape_locked().valid()) {
            answer_error("start_acq:no head");
            return;
        }
        // The PC repeats the command after a reconnect; a running stream goes on.
        if (!m_streaming) start_stream(now_ms);
        answer("start_acq");
    } else if (cmd == "box_info?") {
        answer("box_info:" + box_info_locked());
    } else if (starts_with(cmd, "sync_time=")) {
        int64_t ms = 0;
        if (!parse_hex(cmd.substr(10), &ms)) {
            answer_error("sync_time");
            return;
        }
        // For example, "sync_time=3E8" with an offset of 5 sets the device clock to 1005 at
        // now_ms.
        m_dev_base = ms + m_cfg.device_clock_offset_ms;
        m_steady_base = now_ms;
        answer("sync_time");
    } else if (cmd == "usb_reinit") {
        answer("usb_reinit");
    } else if (cmd == "sys_restart") {
        answer("sys_restart");
        m_streaming = false;
        // From here mute() holds, so later lines, even from the same read, are recorded but not
        // answered. With the default 1500, a restart at 10000 sets 11500.
        m_restart_until = now_ms + m_cfg.restart_silence_ms;
    } else if (starts_with(cmd, "bind_head=")) {
        const std::string arg = cmd.substr(10);
        const size_t comma = arg.find(',');
        int64_t type = 0;
        // The part behind the first comma must be exactly 12 hex digits. For "1,00660A0B0C0D" the
        // comma is at 1 and 14 - 1 - 1 = 12; a second comma fails the hex test. Nothing is changed
        // before all checks pass.
        if (comma == std::string::npos || !parse_hex(arg.substr(0, comma), &type) ||
            arg.size() - comma - 1 != 12 || !is_hex_text(arg.substr(comma + 1))) {
            answer_error("bind_head");
            return;
        }
        m_cfg.head_type = static_cast<int>(type);
        m_cfg.head_mac = arg.substr(comma + 1);
        // A new head needs a new start_acq, even when the same head is bound again.
        m_streaming = false;
        answer("bind_head");
        if (m_cfg.bind_connects) {
            m_cfg.head_connected = true;
            std::vector<uint8_t> p = {1, 0, 0, 0};
            // Sent after the answer, so the PC reads the command's result before the connection
            // notice. The payload is 1 as four bytes, lowest first.
            emit_frame(1033, p, FrameFault::none);
        }
    } else if (starts_with(cmd, "ble_name=")) {
        m_cfg.box_name = cmd.substr(9);
        answer("ble_name");
    } else {
        answer_error("unknown command");
    }
}

// Expects m_mu to be held. A raw text set by a test is returned unchanged, without a check that it
// is JSON.
std::string BoxLogic::box_info_locked() const {
    if (m_info_raw) return *m_info_raw;
    std::unique_ptr<cJSON, void (*)(cJSON*)> o(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(o.get(), "boxId", m_cfg.box_id.c_str());
    cJSON_AddStringToObject(o.get(), "boxMac", m_cfg.box_mac.c_str());
    cJSON_AddStringToObject(o.get(), "boxName", m_cfg.box_name.c_str());
    cJSON_AddNumberToObject(o.get(), "boxType", m_cfg.box_type);
    cJSON_AddStringToObject(o.get(), "headMac", m_cfg.head_mac.c_str());
    cJSON_AddNumberToObject(o.get(), "headType", m_cfg.head_type);
    cJSON_AddNumberToObject(o.get(), "headConnState", m_cfg.head_connected ? 1 : 0);
    char* text = cJSON_PrintUnformatted(o.get());
    // cJSON_PrintUnformatted returns null when it runs out of memory; the answer then still
    // carries an object. The text is separate from the tree, so it is freed on its own.
    std::string out = text ? text : "{}";
    cJSON_free(text);
    return out;
}

std::string BoxLogic::box_info_json() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return box_info_locked();
}

void BoxLogic::set_box_info_raw(std::optional<std::string> raw) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_info_raw = std::move(raw);
}

BoxConfig BoxLogic::config() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_cfg;
}

std::string BoxLogic::box_mac() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_cfg.box_mac;
}

// box_mac() takes m_mu itself, so it must not be held here. Twelve digits need 48 bits and fit;
// parsing stops at the first character that is not hexadecimal.
uint64_t BoxLogic::box_mac_value() const {
    return std::strtoull(box_mac().c_str(), nullptr, 16);
}

std::string BoxLogic::box_name() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_cfg.box_name;
}

// Unlike bind_head, this neither stops the stream nor touches the connection state.
void BoxLogic::set_head(const std::string& head_mac, int head_type) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_cfg.head_mac = head_mac;
    m_cfg.head_type = head_type;
}

void BoxLogic::set_signal(const SignalSpec& desc) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_cfg.signal = desc;
}

std::vector<std::string> BoxLogic::commands() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_commands;
}

// m_line is kept: a command half received at this moment is later recorded whole, while m_received
// holds only its remaining bytes.
void BoxLogic::clear_commands() {
    std::lock_guard<std::mutex> lk(m_mu);
    m_commands.clear();
    m_received.clear();
}

size_t BoxLogic::count_command(const std::string& line) const {
    std::lock_guard<std::mutex> lk(m_mu);
    size_t n = 0;
    for (const auto& c : m_commands) n += (c == line);
    return n;
}

std::string BoxLogic::received_bytes() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_received;
}

// Counts everything recorded since the last clear_commands(), so an earlier command can satisfy
// the wait at once. `line` must include the terminator the PC sent.
bool BoxLogic::wait_command(const std::string& line, int timeout_ms, size_t min_count) const {
    std::unique_lock<std::mutex> lk(m_mu);
    return m_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        size_t n = 0;
        for (const auto& c : m_commands) n += (c == line);
        return n >= min_count;
    });
}

bool BoxLogic::wait_packets_sent(int64_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lk(m_mu);
    return m_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                         [&] { return m_packets_sent >= count; });
}

void BoxLogic::go_silent() {
    std::lock_guard<std::mutex> lk(m_mu);
    m_silent = true;
}

// Ends only the silence of go_silent(); a restart in progress keeps the box mute.
void BoxLogic::resume() {
    std::lock_guard<std::mutex> lk(m_mu);
    m_silent = false;
}

bool BoxLogic::silent() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return mute();
}

// Expects m_mu to be held. The time in m_restart_until is not compared here: the restart lasts
// until the field is negative again.
bool BoxLogic::mute() const { return m_silent || m_restart_until >= 0; }

}  // namespace kro_sim
