// One box published on the Lab Streaming Layer: its handle's session, the
// EEG, accelerometer and marker outlets, and the loop step that moves the
// queued blocks, triggers and losses into them. Runs on the tool's main
// thread; the library's worker only queues (RecordSession).
//
// Bounds: a box may send packets at any speed and number them as it likes,
// so what it publishes is measured against the time on kro's clock (the LSL
// clock) and the head's rate, never against its packet numbers:
//  - the EEG samples pushed, real and NaN, over any stretch of time are at
//    most that stretch at the head's rate plus kRateMargin, plus
//    kPushBurstS of samples; blocks beyond that are dropped and counted
//    (over_rate_samples), and a gap's NaN fill is cut short first;
//  - the packets counted lost, together with the real packets pushed, are
//    at most the packet durations elapsed since the outlets opened (plus
//    kRateMargin and kStartSlackS): packet numbers that claim more are
//    counted from the time (implausible_gaps), so no count a box drives
//    exceeds what the time can hold;
//  - a gap gets at most kMaxFillS of NaN samples; its marker tells the
//    whole loss.
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "box_finder.h"
#include "lsl_outlets.h"
#include "rate_budget.h"
#include "record_session.h"
#include "stream_frame.h"

namespace kro_cli {

struct BoxStreamCounts {
    int64_t samples = 0;            // EEG samples pushed per channel, NaN ones included
    int64_t missing_samples = 0;    // of those, NaN for lost packets
    int64_t lost_packets = 0;       // as far as the time holds them
    int64_t unfilled_packets = 0;   // of those, not sent as NaN (long gaps, or over the rate)
    int64_t over_rate_samples = 0;  // real EEG samples dropped: the box sent faster than its head's rate
    int64_t implausible_gaps = 0;   // gaps whose packet numbers claimed more than the time holds
    int64_t triggers = 0;
    int64_t blocks_ignored = 0;     // repeated packets, or blocks of another shape
};

class BoxStream {
public:
    // Above the head's nominal rate: box crystals, and stamps in whole
    // milliseconds (a 31.25 ms packet stamped every 31 ms).
    static constexpr double kRateMargin = 0.02;
    // What may go out at once when the outlets open (the first blocks come
    // in a burst).
    static constexpr double kStartSlackS = 2;
    // The longest gap filled with NaN samples; a longer one is filled this
    // far and its marker tells the rest, as do the stamps after it.
    static constexpr double kMaxFillS = 60;
    // The most a box may push at once after a quiet stretch: a whole
    // kMaxFillS gap and the block after it.
    static constexpr double kPushBurstS = kMaxFillS + kStartSlackS;

    // Takes over the handle; its events ring `bell`.
    BoxStream(BoxEntry box, KroHandle* h, uint32_t data_timeout_ms, Doorbell* bell);
    BoxStream(const BoxStream&) = delete;
    BoxStream& operator=(const BoxStream&) = delete;

    const BoxEntry& box() const { return m_box; }
    KroHandle* handle() const { return m_session.handle(); }
    bool session_ok() const { return m_session.active(); }

    // The head is connected and its type known, so the streams can be
    // described.
    bool head_ready() const;
    // Reads the head's identity and channel parameters and plans the
    // outlets; false with a reason when the head cannot be described.
    bool plan(std::string* why);
    const std::vector<OutletLayout>& planned() const { return m_specs; }
    bool open_outlets(std::string* why);
    bool has_outlets() const { return m_eeg != nullptr; }
    bool streaming() const { return m_streaming; }
    // Starts the acquisition (blocks about a second).
    bool start(std::string* why);

    // Moves everything queued into the outlets; `stamp_log` (may be null)
    // gets one line per block.
    void drain(std::FILE* stamp_log);
    void stop();
    // Ends the handle's session and disconnects it (waits for its worker);
    // the outlets stay.
    void disconnect() { m_session.disconnect(); }

    const BoxStreamCounts& counts() const { return m_counts; }
    std::string status_line() const;
    // Messages for the user that came up since the last call (each kind
    // once per box): a box that sends faster than its head's rate, or whose
    // packet numbers claim more losses than the time holds.
    std::vector<std::string> take_notes();
    const StreamIdentity& identity() const { return m_id; }

private:
    void on_block(const DataBlock& b, std::FILE* stamp_log);
    void fill_gap(const DataBlock& next, std::FILE* stamp_log);
    void note_once(bool* noted, std::string text);
    void push_block(const DataBlock& b, std::FILE* stamp_log);
    void push_marker(const std::string& text, double stamp_s);

    BoxEntry m_box;
    RecordSession m_session;
    StreamIdentity m_id;
    RecordingLayout m_layout;
    std::vector<OutletLayout> m_specs;  // EEG, markers, then the accelerometer if any
    std::unique_ptr<LslOutlet> m_eeg, m_acc, m_markers;
    bool m_streaming = false;

    BoxStreamCounts m_counts;
    int64_t m_next_notify = -1;
    int64_t m_last_real_pkg = -1;
    int64_t m_last_real_stamp = 0;  // ms, of the last block from the head
    // Fill blocks the library delivered since the last real block: held
    // until the next real block shows how many packets are really missing.
    int64_t m_pending_fill = 0;
    bool m_box_connected = true;
    bool m_head_connected = true;
    bool m_no_data = false;
    SampleChunk m_chunk;

    int64_t m_now_ms = 0;       // kro's clock at the start of this drain
    RateBudget m_push_budget;   // EEG samples per channel that may be pushed
    RateBudget m_time_budget;   // packets, real pushed and lost, the time holds
    // Each said once per box (so at most two wait here).
    bool m_noted_over_rate = false;
    bool m_noted_implausible = false;
    std::vector<std::string> m_notes;
};

}  // namespace kro_cli
