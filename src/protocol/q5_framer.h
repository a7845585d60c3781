// Glue between the byte stream and the frame records: the parser
// configuration for box frames, the check-value test, bounded views of the
// three payloads (a frame too short for its command's layout is refused, and
// nothing is ever read beyond the frame or beyond the fifth trigger entry),
// and Q5Stream, which cuts a handle's reads into text answers and frames.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "msg_parser.h"
#include "q5_protocol.h"
#include "ring_bytes.h"

// Framer configuration: marker "+Notify:" 5A A5, header 22 bytes, frames up
// to 1024 bytes, q5_msg_get_len as the length callback.
T_MParserNew q5_parser_attr(FuncMsgReadCb read_cb, void* ex_arg);

// Read callback taking bytes from the RingBytes passed as ex_arg, for a
// parser that pulls its bytes from a ring.
int32_t q5_ring_read_cb(void* ring, void* dst, int32_t count);

// A frame as the parser returned it (first byte of "+Notify:") and the length
// it reported. The Length field must agree with frame_len.
struct Q5FrameView {
    uint16_t cmd = 0;
    const uint8_t* payload = nullptr;
    uint32_t payload_len = 0;
};
bool q5_frame_view(const uint8_t* frame, int32_t frame_len, Q5FrameView* out);

// Accepts the frame when its check value is 0xEDDE or its CRC-16 matches.
bool q5_frame_check(const uint8_t* frame, int32_t frame_len);

// Acquisition packet. eeg_channels / acc_channels come from the head's
// recorder configuration (acc 3 or 0). False when the payload is shorter than
// the header plus both sample blocks.
struct Q5CaptureView {
    int64_t time_ms = 0;
    int64_t pkg_id = 0;
    uint32_t eeg_channel = 0;  // as the box claims it; the head type decides
    uint16_t eeg_sample_rate = 0;
    uint16_t eeg_sample_len = 0;
    uint16_t acc_sample_len = 0;
    const uint8_t* eeg = nullptr;  // eeg_channels * eeg_sample_len LE uint16, instant-major
    const uint8_t* acc = nullptr;  // acc_channels * acc_sample_len LE int16, instant-major
};
bool q5_capture_view(const Q5FrameView& f, int32_t eeg_channels, int32_t acc_channels, Q5CaptureView* out);
// EEG values are offset binary: 0x0000 -> -32768, 0x8000 -> 0, 0xFFFF -> 32767.
inline int16_t q5_eeg_sample(const uint8_t* block, uint32_t index) {
    return static_cast<int16_t>(static_cast<int32_t>(q5_rd_u16(block + 2 * index)) - 32768);
}
inline int16_t q5_acc_sample(const uint8_t* block, uint32_t index) {
    return static_cast<int16_t>(q5_rd_u16(block + 2 * index));
}

// Trigger message. start/end are the raw indexes; count = end - start bounded
// to 0..5; trig holds the first `count` entries. False when the payload is
// shorter than 96 bytes.
struct Q5TrigView {
    uint32_t start_tri_index = 0;
    uint32_t end_tri_index = 0;
    int32_t count = 0;
    alignas(8) T_MsgInterTri trig[kQ5MaxTrigEntries] = {};  // aligned: entries may be bound by reference
};
bool q5_trig_view(const Q5FrameView& f, Q5TrigView* out);

// Connection notice: conn_state != 0. False when the payload is shorter than 4 bytes.
bool q5_conn_view(const Q5FrameView& f, bool* connected);

// The box's byte stream as a handle reads it: text answers and binary frames
// share one stream. Each chunk read is pushed in once; what it holds comes
// back in stream order through the sink: the text before a frame, the frame
// (or word that it failed its check), the text behind it. A frame may be
// spread over several chunks; its bytes that arrived in earlier chunks were
// handed out as text then (a text reader that keeps partial answers must drop
// them when the frame comes). One thread per stream.
class Q5Stream {
public:
    // The largest chunk a handle reads at once.
    static constexpr size_t kReadSize = 10240;

    class Sink {
    public:
        virtual void on_text(const uint8_t* text, size_t len) = 0;
        // A frame that passed its check value and whose length fields agree.
        virtual void on_frame(const Q5FrameView& frame) = 0;
        // A frame-shaped piece that failed either test; its bytes are not text.
        virtual void on_broken_frame() = 0;

    protected:
        ~Sink() = default;
    };

    // Throws std::bad_alloc.
    Q5Stream();
    ~Q5Stream();
    Q5Stream(const Q5Stream&) = delete;
    Q5Stream& operator=(const Q5Stream&) = delete;

    // kReadSize bytes to read a chunk into (may be passed to feed).
    uint8_t* read_buffer() { return m_read_buffer.get(); }

    void feed(const uint8_t* chunk, size_t len, Sink& sink);

private:
    std::unique_ptr<uint8_t[]> m_read_buffer;
    MsgParser* m_parser = nullptr;
};
