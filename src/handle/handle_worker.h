// The handle's worker thread: the only reader of the box channel. Each pass
// checks the data time-out and the application's stop, keeps the channel open
// (telling a freshly opened box the time and the wanted acquisition state),
// watches the box for silence, asks for the box description every 10 s,
// picks the text answers out of the stream and dispatches the binary frames:
// capture packets to the data path, trigger messages to the trigger timing,
// connection notices to the head state. Every handle callback except the
// immediate reports at registration runs here.
//
// The box counts as connected from the first bytes it sends on an opened
// link until that link ends: a successful open or write only shows that a
// port or a tunnel is there, not the box behind it. When a link ends, the
// next open waits as ReopenBackoff says (promptly after a box that was
// really there, longer and longer after links that showed no box).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KroSDK.h"
#include "channel_params.h"
#include "q5_framer.h"
#include "reopen_backoff.h"
#include "stamp_smoother.h"
#include "trigger_cache.h"

class RecordStats;
struct AtBoxInfo;
struct SwsDetector;
struct HandleLinkState;
struct HandleCallbacks;
class HandleFacts;
class SerialAb;

// Everything a worker borrows from its handle, which owns it all and
// outlives the worker.
struct HandleWorkerParts {
    KroHandle* self;             // handed to every callback
    FuncKroGetTime app_time;     // the application's clock, never null
    KroMac box_mac;
    HandleLinkState& link;
    HandleCallbacks& callbacks;
    HandleFacts& facts;
    SerialAb& channel;
    Q5Stream& stream;            // the read buffer and the frame cutter
    SwsDetector* detector;       // null: no slow-wave detection
};

class HandleWorker final : private Q5Stream::Sink {
public:
    static constexpr int64_t kBoxInfoPeriodMs = 9999;  // ask again when more has passed
    static constexpr size_t kTextKeep = 1024;          // text carried over between passes
    static constexpr uint32_t kOpenRetryMs = 1000;  // after an open that failed
    static constexpr uint32_t kReadRetryMs = 100;   // after an unexpected error in a pass
    // Sleep between two looks at the channel of a handle without acquisition.
    static constexpr uint32_t kIdlePauseMs = 400;

    // Borrows the parts; the handle that owns them outlives the worker.
    explicit HandleWorker(const HandleWorkerParts& parts);

    // Runs passes until the handle is stopped.
    void run();

    // One pass over `count` bytes given by the caller as if they had just
    // been read from the channel (at most Q5Stream::kReadSize; the
    // rest is ignored): the checks every pass begins with, then the text
    // answers and the frames. Drives the stream handling without a channel.
    void feed_chunk(const uint8_t* data, size_t count);

private:
    void pass();
    void choose_read_model(bool asking);
    // Whether this pass asks for the box description (every 10 s).
    bool box_info_due(int64_t now);
    void check_data_timeout();
    void check_stop();
    bool ensure_open();
    bool read_chunk(uint8_t* chunk, bool ask, size_t* count);
    // The first bytes of a link: the box is there.
    void box_found();
    // The link ended: closes the channel, reports the box lost if it was
    // connected and pauses before the next open.
    void end_link();
    void box_lost();
    // The stream's pieces, in the order they arrived.
    void on_text(const uint8_t* text, size_t count) override;
    void on_frame(const Q5FrameView& frame) override;
    void on_broken_frame() override;

    // Head state (handle_head_state.cpp).
    void on_conn_notice(const Q5FrameView& frame);
    void on_box_description(const AtBoxInfo& desc);
    void set_head_conn(bool conn);

    // Trigger messages.
    void on_trigger(const Q5FrameView& frame);

    // Data path (handle_data_path.cpp).
    void on_capture(const Q5FrameView& frame);
    bool shape_fits(const Q5CaptureView& pkt, const chp::PacketShape& shape);
    void open_recording(int64_t kro_ms, int64_t time_stamp);
    void feed_detector(const Q5CaptureView& pkt, int32_t eeg_ch, int32_t acc_ch);
    void deliver_block(const Q5CaptureView& pkt, int32_t eeg_ch, int32_t acc_ch, KroNotifyData& block,
                       int64_t ori_time_stamp);
    int64_t on_pkg_lost(int64_t last_notify_id, int64_t pkg_lost, int64_t ms_lost);

    int64_t app_time() const { return m_app_time(); }

    // Borrowed from the handle.
    KroHandle* const m_self;
    const FuncKroGetTime m_app_time;
    const KroMac m_box_mac;
    HandleLinkState& m_link;
    HandleCallbacks& m_callbacks;
    HandleFacts& m_facts;
    SerialAb& m_channel;
    Q5Stream& m_stream;
    SwsDetector* const m_detector;

    bool m_box_info_asked = false;
    int64_t m_box_info_asked_ms = 0;  // monotonic ms of the last description request
    int64_t m_read_started_ms = 0;    // monotonic ms when the pass's read began
    int64_t m_arrived_ms = 0;         // monotonic ms when the bytes being handled came
    bool m_idle_reads = false;        // the channel reads without waiting (no acquisition)
    bool m_recording = false;         // a recording is open (its first packet was taken)
    bool m_drop_next_capture = true;  // the first packet after a start may be stale
    bool m_channel_opened_by_handle = true;  // first pass: the constructor opened the channel
    bool m_link_open = false;  // this worker opened (or took over) the channel and has not ended the link
    ReopenBackoff m_reopen;
    std::string m_answer_text;  // text not yet scanned to the end of an answer
    TriggerCache m_trig_cache{};
    RecordCache m_record_cache{};
    StampSmoother m_smoother;
    // No reopen of the channel since the last capture packet handled: a
    // packet numbered below it can only be a late one, not a new stream.
    bool m_same_link_since_pkg = false;
    int64_t m_misshapen_run = 0;  // packets dropped in a row for a shape other than the head type's
    bool m_timeout_repeat = false;  // the last time-out report was not followed by a feed
    uint32_t m_timeout_feed_tick = 0;
    int64_t m_timeout_last_data_ms = 0;
    chp::PacketShape m_shape = chp::packet_shape(0);  // of the head type the last packet was read as
    std::vector<int32_t> m_eeg_values;
    std::vector<int32_t> m_acc_values;
    std::shared_ptr<RecordStats> m_cur_stats;  // statistics of the open recording
};
