// One box published on the Lab Streaming Layer: its handle's session, the
// EEG, accelerometer and marker outlets, and the loop step that moves the
// queued blocks, triggers and losses into them. Runs on the tool's main
// thread; the library's worker only queues (RecordSession).
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "box_finder.h"
#include "lsl_outlets.h"
#include "record_session.h"
#include "stream_frame.h"

namespace kro_cli {

struct BoxStreamCounts {
    int64_t samples = 0;         // EEG samples pushed per channel, NaN ones included
    int64_t missing_samples = 0; // of those, NaN for lost packets
    int64_t lost_packets = 0;
    int64_t triggers = 0;
    int64_t blocks_ignored = 0;  // repeated packets, or blocks of another shape
};

class BoxStream {
public:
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
    const StreamIdentity& identity() const { return m_id; }

private:
    void on_block(const DataBlock& b, std::FILE* stamp_log);
    void fill_gap(const DataBlock& next, std::FILE* stamp_log);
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
};

}  // namespace kro_cli
