// ---------------------------------------------------------------------------
// Frame builder: produces complete "+Notify:" frames as the box sends them,
// for tests of the receiver and for the box simulator.
//
// Every builder returns the whole frame as it appears on the stream:
//   "+Notify:" | Start 0xA55A | PkgType | DeviceType | DeviceID | Length | CMD
//   | payload | check value (2 bytes, LE) | trailer (2 bytes)
// with Length = 16 + payload length and the frame Length + 10 bytes long.
//
//   q5_build_frame(cmd, payload)          any command code, raw payload bytes
//   q5_build_capture_frame(desc)          acquisition packet (cmd 850)
//   q5_build_trig_frame(start, entries)   trigger message (cmd 1032), <= 5 entries
//   q5_build_conn_frame(conn_state)       head connection notice (cmd 1033)
//   q5_capture_spec_for_head(type, ...)   a capture desc shaped for a head type
//
// Q5FrameOptions changes what a receiver should make of the frame:
//   check = Q5Check::crc       the correct CRC-16 (default)
//           Q5Check::no_check  the bypass value 0xEDDE (bytes DE ED)
//           Q5Check::bad_crc   a wrong CRC (never 0xEDDE)
//   override_length/length     write `length` into the Length field instead of
//                              the true value; the bytes emitted (payload, the
//                              check value computed over them, trailer) stay
//                              those of the true frame
//   pkg_type, device_type, device_id, trailer: free header/trailer content.
// A frame too short for its command's layout is built with q5_build_frame and
// a short raw payload; its CRC is then correct.
//
// Builders throw std::invalid_argument for inconsistent descriptions (sample vectors
// of the wrong size, more than five trigger entries).
// ---------------------------------------------------------------------------
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "q5_protocol.h"

enum class Q5Check { crc, no_check, bad_crc };

struct Q5FrameOptions {
    uint8_t pkg_type = 0;
    uint8_t device_type = 0;
    uint32_t device_id = 0;
    Q5Check check = Q5Check::crc;
    bool override_length = false;
    uint32_t length = 0;
    uint8_t trailer[2] = {0x0D, 0x0A};
};

// Acquisition packet content. Samples are signed and instant-major
// (value of channel c at instant s is element s * channels + c). An empty
// vector means all-zero samples; otherwise its size must be channels * len.
struct Q5CaptureSpec {
    int64_t time_ms = 0;         // device clock
    int64_t pkg_id = 0;          // sequence number
    uint16_t eeg_sample_rate = 500;
    int32_t eeg_channels = 0;    // E: EEG values per instant
    int32_t eeg_sample_len = 0;  // EEG instants
    int32_t acc_channels = 0;    // 3 with an accelerometer, else 0
    int32_t acc_sample_len = 0;  // accelerometer instants
    std::vector<int16_t> eeg;    // written as offset binary (value + 32768)
    std::vector<int16_t> acc;    // written as two's complement
};

struct Q5TrigEntry {
    int64_t trig_ms = 0;         // device clock
    uint8_t trig_type = 0;
    uint8_t trig_v = 0;
};

// Any command with a raw payload.
std::vector<uint8_t> q5_build_frame(uint16_t cmd, const uint8_t* payload, size_t payload_len,
                                    const Q5FrameOptions& opt = {});
std::vector<uint8_t> q5_build_frame(uint16_t cmd, const std::vector<uint8_t>& payload,
                                    const Q5FrameOptions& opt = {});

// Shape of one packet of a head type (channel and sample counts of its
// recorder configuration), all samples zero. Unknown types give no channels.
Q5CaptureSpec q5_capture_spec_for_head(int head_type, int64_t pkg_id, int64_t time_ms);

// 37-byte T_WqMsgDataCapturePkg followed by the EEG and accelerometer blocks.
std::vector<uint8_t> q5_build_capture_payload(const Q5CaptureSpec& desc);
std::vector<uint8_t> q5_build_capture_frame(const Q5CaptureSpec& desc, const Q5FrameOptions& opt = {});

// 96-byte trigger payload: 8 unused bytes, start index, end index, 5 entries.
// end_index < 0 means start_index + entries.size(); any other value is
// written as given (to exercise receivers against inconsistent indexes).
std::vector<uint8_t> q5_build_trig_payload(uint32_t start_index, const std::vector<Q5TrigEntry>& entries,
                                           int64_t end_index = -1);
std::vector<uint8_t> q5_build_trig_frame(uint32_t start_index, const std::vector<Q5TrigEntry>& entries,
                                         const Q5FrameOptions& opt = {}, int64_t end_index = -1);

// Connection notice carrying conn_state (nonzero: head connected).
std::vector<uint8_t> q5_build_conn_frame(uint32_t conn_state, const Q5FrameOptions& opt = {});
