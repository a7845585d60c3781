// The behaviour of one simulated box, independent of how the PC reaches it
// (pseudo-terminal now, a hub's TCP tunnel later). A transport feeds it the
// bytes the PC wrote (on_host_bytes), calls tick() regularly, and carries the
// bytes it emits to the PC. Every public method is thread-safe: tests call the
// fault-injection and inspection methods while a transport thread drives it.
//
// What the box does:
//  - splits the PC's bytes into lines, records every line exactly as received
//    (terminator included), and answers "AT+..." commands with "AT OK\r\n",
//    a result line and "\r\n" ("box_info:{...}" for "AT+box_info?");
//  - after "AT+start_acq" streams capture frames at the head's nominal rate
//    on its own clock, packet ids counting up from first_pkg_id; packet k is
//    sent when its last sample is complete and carries that device time,
//    start + (k + 1) * packet duration (so time minus one packet duration is
//    the device time of its first sample); samples from sim_signal.h;
//    "AT+stop_acq" stops the stream;
//  - on request injects faults: lost packets, damaged frames, garbage,
//    trigger messages, head connection changes, silence, restarts.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "head_shape.h"
#include "sim_signal.h"

namespace kro_sim {

struct BoxConfig {
    std::string box_mac = "A1B2C3D4E5F6";  // "boxMac": 12 hex digits
    std::string box_id = "21B2C3D4E5F6";   // "boxId"
    std::string box_name = "box-sim";      // "boxName"
    int box_type = 1;                      // "boxType"
    std::string head_mac = "00660A0B0C0D"; // "headMac"; empty: no head bound
    int head_type = sim_head_kro;          // "headType"
    bool head_connected = true;            // "headConnState"
    SignalSpec signal{};
    // Shape streamed; when not valid() it comes from head_type (and
    // fallback_head_shape() for types without a table row).
    HeadShape shape_override{};
    int64_t first_pkg_id = 0;              // id of the first packet of every acquisition
    int64_t device_clock_offset_ms = 0;    // device clock minus the synchronised wall clock
    // The box's crystal: its clock, and with it the sample clock, runs this
    // many parts per million fast (negative: slow) against the PC's.
    double clock_ppm = 0;
    int trigger_window = 5;                // triggers repeated per trigger message (1..5)
    int restart_silence_ms = 1500;         // silence after "AT+sys_restart"
    // A head bound with "AT+bind_head=" connects at once.
    bool bind_connects = true;
    // Ids of sent capture frames kept for sent_pkg_ids(): the newest ones. A
    // long run that only asks about recent packets keeps its memory flat
    // with a small limit.
    size_t sent_log_limit = 1000000;
    // 0 or more: an acquisition starts at the next millisecond of the PC's
    // steady clock that lies this far into a packet period (taken modulo the
    // packet duration), not at the start command. Every box then keeps its
    // place in the period whenever its start came, so that two clients of
    // the same boxes meet the same arrival pattern. -1: at the command.
    int stream_phase_ms = -1;
};

// Damage applied to a frame the box sends.
enum class FrameFault {
    none,
    bad_crc,          // wrong CRC-16: the receiver must drop the frame
    no_check,         // check value 0xEDDE: accepted without a CRC
    short_payload,    // payload cut to half (at least 37 bytes for a capture), correct CRC
    length_too_small, // Length field 13
    length_too_large, // Length field 1015 (one above the framer's limit)
    length_absurd,    // Length field 0xFFFFFFF0
    unknown_cmd,      // command code 851, correct CRC
    truncated,        // only the first half of the frame's bytes is sent
    garbage_inside,   // 5..20 garbage bytes inserted in the middle: the frame is broken
    split,            // sent in two writes a few ms apart: intact, but split over reads
};

struct SimTrigger {
    int64_t device_ms = 0;  // device clock when the trigger occurred
    uint8_t type = 0;
    uint8_t value = 0;
};

class BoxLogic {
public:
    // Called with bytes for the PC, in order. `droppable` marks capture
    // frames that a full output queue may discard whole. Returns false when
    // the bytes were discarded.
    using Emitter = std::function<bool(std::string&& bytes, bool droppable)>;

    explicit BoxLogic(BoxConfig cfg = {});
    virtual ~BoxLogic() = default;
    BoxLogic(const BoxLogic&) = delete;
    BoxLogic& operator=(const BoxLogic&) = delete;

    // ---- transport side ----
    void set_emitter(Emitter emit);
    void on_host_bytes(const uint8_t* data, size_t len, int64_t now_ms);
    void tick(int64_t now_ms);
    // Milliseconds until the next tick() has something to do (capped).
    int next_due_ms(int64_t now_ms) const;
    // The same in microseconds of the steady clock: everything falls due on
    // a whole millisecond, and a wait to exactly that instant writes a packet
    // when its last sample is taken instead of up to a millisecond later.
    int64_t next_due_us(int64_t now_us) const;
    // The PC side went away (unplugged): the box stops streaming.
    void on_link_lost();

    // ---- configuration and identity ----
    BoxConfig config() const;
    std::string box_mac() const;
    uint64_t box_mac_value() const;  // the MAC text read as one hexadecimal number
    std::string box_name() const;
    HeadShape shape() const;         // shape of the stream for the current head
    void set_head(const std::string& head_mac, int head_type);
    // Changes "headConnState"; with send_notice also sends a connection
    // frame (cmd 1033). A disconnected head sends no packets.
    void set_head_connected(bool connected, bool send_notice = true);
    void set_signal(const SignalSpec& desc);  // takes effect at the next packet
    // Replaces the JSON object of the box_info answer with `raw` (sent as
    // "box_info:" raw); nullopt returns to the generated one.
    void set_box_info_raw(std::optional<std::string> raw);
    std::string box_info_json() const;

    // ---- inspection ----
    std::vector<std::string> commands() const;  // every line received, with its terminator
    void clear_commands();
    size_t count_command(const std::string& line) const;  // exact matches
    std::string received_bytes() const;                   // everything the PC wrote
    bool streaming() const;
    int64_t packets_sent() const;
    std::vector<int64_t> sent_pkg_ids() const;  // ids of capture frames handed to the link (the newest, see sent_log_limit)
    // How often `pkg_id` occurs among the last `window` ids handed to the link.
    int sent_copies_recent(int64_t pkg_id, size_t window) const;
    int64_t last_acq_start_device_ms() const;
    int64_t device_now_ms(int64_t now_ms) const;
    // Device time at which EEG sample `index` of the running (or last)
    // acquisition is taken, on the device clock as it is set now.
    int64_t sample_device_ms(int64_t index) const;

    // Waits (condition variable, no polling) until `pred` holds over the
    // recorded state or the time-out runs out. Returns whether it held.
    bool wait_command(const std::string& line, int timeout_ms, size_t min_count = 1) const;
    bool wait_packets_sent(int64_t count, int timeout_ms) const;

    // ---- measurement ----
    // Told on the transport's thread when the last byte of a capture frame
    // has gone into the link: the packet id and the monotonic time
    // (std::chrono::steady_clock, in ns) taken just before the write that
    // carried that byte, so never later than the PC can have the frame. The
    // report itself follows the write: a reader may see the frame first.
    // For latency measurements; null switches it off. While off, transports
    // do no bookkeeping for it.
    using PacketWrittenHook = std::function<void(int64_t pkg_id, int64_t steady_ns)>;
    void set_packet_written_hook(PacketWrittenHook hook);
    bool packet_written_hook_set() const { return m_hook_on.load(std::memory_order_relaxed); }
    // For transports: one capture frame was written.
    void packet_written(int64_t pkg_id, int64_t steady_ns);

    // ---- the signal the box sends ----
    uint16_t expected_eeg_raw(int64_t pkg_id, int sample, int channel) const;
    uint16_t expected_acc_raw(int64_t pkg_id, int sample, int channel) const;
    int32_t expected_eeg(int64_t pkg_id, int sample, int channel) const {
        return sim_eeg_delivered(expected_eeg_raw(pkg_id, sample, channel));
    }
    int32_t expected_acc(int64_t pkg_id, int sample, int channel) const {
        return sim_acc_delivered(expected_acc_raw(pkg_id, sample, channel));
    }

    // ---- fault injection ----
    void drop_next_packets(int n);                     // a gap: ids advance, frames not sent
    void duplicate_next_packets(int n);                // each of the next n frames sent twice in a row
    // The next n packets are each held back and sent right after the packet
    // that follows them (k+1 before k).
    void reorder_next_packets(int n);
    void damage_next_packets(FrameFault fault, int n = 1);
    void send_raw(const std::string& bytes);           // any bytes, as they are
    void send_garbage(size_t n);                       // deterministic non-frame bytes
    void send_frame(uint16_t cmd, const std::vector<uint8_t>& payload,
                    FrameFault fault = FrameFault::none);
    void send_conn_notice(uint32_t conn_state, FrameFault fault = FrameFault::none);
    // One trigger now (or at device_ms); the message carries it and up to
    // trigger_window - 1 earlier ones, as the box repeats recent triggers.
    // Returns the trigger's index.
    uint32_t send_trigger(uint8_t type, uint8_t value, std::optional<int64_t> device_ms = {});
    // A trigger message exactly as given (end index: start + entries).
    // A trigger that happens at device time `device_ms`: its message goes out
    // once the device clock has reached that time (at once when it has).
    void trigger_at_device_ms(int64_t device_ms, uint8_t type, uint8_t value);
    // A trigger at EEG sample `index` of the running acquisition (0 is the
    // first sample of its first packet); sent when that sample is taken.
    void trigger_at_sample(int64_t index, uint8_t type, uint8_t value);
    void send_trigger_message(uint32_t start_index, const std::vector<SimTrigger>& entries,
                              FrameFault fault = FrameFault::none, int64_t end_index = -1);
    void go_silent();  // no answers, no frames; commands are still recorded
    void resume();
    bool silent() const;

protected:
    // Time used by methods called from test threads (set_head_connected,
    // send_trigger); transports may override for a simulated clock.
    virtual int64_t clock_now_ms() const;

private:
    void handle_line(const std::string& line, int64_t now_ms);
    void run_command(const std::string& cmd, int64_t now_ms);
    void answer(const std::string& result);
    void answer_error(const std::string& result);
    void emit(std::string&& bytes, bool droppable = false);
    void emit_frame(uint16_t cmd, const std::vector<uint8_t>& payload, FrameFault fault);
    void start_stream(int64_t now_ms);
    void stream_due_packets(int64_t now_ms);
    void send_packet(int64_t pkg_id, int64_t device_ms);
    std::string build_packet_frame(int64_t pkg_id, int64_t device_ms);
    bool emit_packet(std::string&& frame, int64_t pkg_id);
    void flush_split_tail();           // the second part of a split frame, if one waits
    std::string garbage_locked(size_t n);
    bool mute() const;  // silent or restarting
    std::string box_info_locked() const;
    HeadShape shape_locked() const;
    int64_t device_ms_locked(int64_t now_ms) const;
    double clock_rate_locked() const;          // device ms per PC ms
    int64_t stream_device_base_locked() const; // device time of sample 0 of the stream
    int64_t sample_device_ms_locked(int64_t index) const;
    uint32_t send_trigger_locked(const SimTrigger& t);
    void send_due_triggers(int64_t now_ms);

    mutable std::mutex m_hook_mu;  // guards m_hook; never held with m_mu
    std::shared_ptr<const PacketWrittenHook> m_hook;
    std::atomic<bool> m_hook_on{false};

    mutable std::mutex m_mu;
    mutable std::condition_variable m_cv;
    Emitter m_emit;
    BoxConfig m_cfg;
    std::optional<std::string> m_info_raw;

    std::string m_line;  // partial line from the PC
    std::vector<std::string> m_commands;
    std::string m_received;

    // Device clock: device_ms = m_dev_base + (steady now - m_steady_base).
    int64_t m_dev_base = 0;
    int64_t m_steady_base = 0;

    bool m_streaming = false;
    int64_t m_stream_start_steady = 0;
    int64_t m_acq_start_device = 0;
    int64_t m_next_index = 0;  // packets of this acquisition produced so far
    int64_t m_packets_sent = 0;
    std::deque<int64_t> m_sent_ids;  // the newest sent_log_limit ids
    int m_drop_next = 0;
    int m_dup_next = 0;
    int m_reorder_next = 0;
    bool m_has_held = false;   // a frame held back for reordering
    std::string m_held_frame;
    std::string m_held_tail;   // its second part when it is also split
    int64_t m_held_id = 0;
    std::string m_split_tail;  // second part of a split frame, sent at the next tick
    std::string m_split_tail_next;  // the same while its first part is being emitted
    std::deque<FrameFault> m_damage;

    bool m_silent = false;
    int64_t m_restart_until = -1;  // steady ms; -1: not restarting

    uint32_t m_next_trigger = 0;
    std::deque<SimTrigger> m_scheduled_triggers;  // raised in the future, by device time
    std::deque<SimTrigger> m_recent_triggers;
    uint32_t m_garbage_seed = 0x1234567u;
};

}  // namespace kro_sim
