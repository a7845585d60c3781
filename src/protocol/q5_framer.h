// Glue between the byte stream and the frame records: the framer
// configuration a handle uses, the check-value test, and bounded views of the
// three payloads (a frame too short for its command's layout is refused, and
// nothing is ever read beyond the frame or beyond the fifth trigger entry).
#pragma once
#include <cstdint>

#include "msg_parser.h"
#include "q5_protocol.h"
#include "ring_bytes.h"

// Framer configuration: marker "+Notify:" 5A A5, header 22 bytes, frames up
// to 1024 bytes, q5_msg_get_len as the length callback.
T_MParserNew q5_parser_attr(FuncMsgReadCb read_cb, void* ex_arg);

// Read callback taking bytes from the RingBytes passed as ex_arg.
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
