/*
 * Builds box messages in two layers. The payload builders check a description and lay its fields
 * out byte by byte, low byte first whatever the host order; q5_build_frame then wraps those bytes
 * in marker, header, check value and trailer. The capture, trigger and connection frame builders
 * chain the two, so the frame size limit and the check value options apply to them all. No state
 * is kept between calls.
 */
#include "frame_builder.h"

#include <stdexcept>
#include <string>

#include "recorder_config.h"

namespace {

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_i64(std::vector<uint8_t>& out, int64_t v) {
    // Shifting the unsigned copy keeps the bit pattern of negative values, so -1 is written as
    // eight 0xFF bytes.
    const uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// Must run before the counts are cast to size_t, where a negative one would turn huge. An empty
// vector passes with any non-negative counts, since it stands for all-zero samples.
void check_samples(const std::vector<int16_t>& v, int32_t channels, int32_t len, const char* what) {
    if (channels < 0 || len < 0) throw std::invalid_argument(std::string(what) + ": negative count");
    if (!v.empty() && v.size() != static_cast<size_t>(channels) * static_cast<size_t>(len))
        throw std::invalid_argument(std::string(what) + ": sample vector size is not channels * len");
}

}  // namespace

std::vector<uint8_t> q5_build_frame(uint16_t cmd, const uint8_t* payload, size_t payload_len,
                                    const Q5FrameOptions& opt) {
    if (payload == nullptr && payload_len != 0) throw std::invalid_argument("q5_build_frame: null payload");
    // The largest payload is 65519 bytes, which makes true_length 65535 and keeps the length
    // handed to the CRC within its 16-bit parameter.
    if (payload_len > 0xFFFF - 16u) throw std::invalid_argument("q5_build_frame: payload too long");
    const uint32_t true_length = static_cast<uint32_t>(16 + payload_len);

    std::vector<uint8_t> f;
    f.reserve(true_length + kQ5FrameOverhead);
    f.insert(f.end(), kQ5FrameMarker, kQ5FrameMarker + kQ5PrefixLen);
    put_u16(f, kQ5StartWord);
    f.push_back(opt.pkg_type);
    f.push_back(opt.device_type);
    put_u32(f, opt.device_id);
    put_u32(f, opt.override_length ? opt.length : true_length);
    put_u16(f, cmd);
    if (payload_len != 0) f.insert(f.end(), payload, payload + payload_len);

    // The CRC runs from the start word to the end of the payload: 14 header bytes plus the
    // payload, which is true_length less the 2 check bytes. It covers the Length field as written,
    // so a frame with an overridden length still carries a matching CRC.
    uint16_t check = wq_get_crc16(f.data() + kQ5PrefixLen, static_cast<uint16_t>(true_length - 2));
    switch (opt.check) {
        case Q5Check::crc:
            break;
        case Q5Check::no_check:
            check = kQ5NoCheckValue;
            break;
        case Q5Check::bad_crc:
            // Flipping bits guarantees a value other than the real CRC. A CRC of 0xECDF would
            // become the bypass value 0xEDDE, so a second flip makes it 0xEEDD, which still
            // differs from the CRC.
            check = static_cast<uint16_t>(check ^ 0x0101);
            if (check == kQ5NoCheckValue) check = static_cast<uint16_t>(check ^ 0x0303);
            break;
    }
    put_u16(f, check);
    f.push_back(opt.trailer[0]);
    f.push_back(opt.trailer[1]);
    return f;
}

// An empty vector may hand over a null pointer, which is accepted because its length is 0.
std::vector<uint8_t> q5_build_frame(uint16_t cmd, const std::vector<uint8_t>& payload,
                                    const Q5FrameOptions& opt) {
    return q5_build_frame(cmd, payload.data(), payload.size(), opt);
}

// Leaves both sample vectors empty, so the payload builder writes zero samples in this shape.
Q5CaptureSpec q5_capture_spec_for_head(int head_type, int64_t pkg_id, int64_t time_ms) {
    const T_RecorderConfig cfg = wq_recorder_config_get(head_type);
    Q5CaptureSpec s;
    s.time_ms = time_ms;
    s.pkg_id = pkg_id;
    s.eeg_sample_rate = static_cast<uint16_t>(cfg.enable ? cfg.sample_rate : 0);
    s.eeg_channels = cfg.enable ? cfg.channel_count : 0;
    s.eeg_sample_len = cfg.enable ? cfg.sample_count : 0;
    s.acc_channels = cfg.include_acc ? kRecorderAccChannels : 0;
    s.acc_sample_len = wq_recorder_acc_sample_count(cfg);
    return s;
}

std::vector<uint8_t> q5_build_capture_payload(const Q5CaptureSpec& s) {
    check_samples(s.eeg, s.eeg_channels, s.eeg_sample_len, "eeg");
    check_samples(s.acc, s.acc_channels, s.acc_sample_len, "acc");
    const size_t n_eeg = static_cast<size_t>(s.eeg_channels) * static_cast<size_t>(s.eeg_sample_len);
    const size_t n_acc = static_cast<size_t>(s.acc_channels) * static_cast<size_t>(s.acc_sample_len);
    // The sum limit keeps dateLen, two bytes per sample, at 65534 or less so that it fits its
    // 16-bit field. Inside a frame, the payload limit of q5_build_frame is reached earlier, at
    // 32741 samples.
    if (s.eeg_sample_len > 0xFFFF || s.acc_sample_len > 0xFFFF || n_eeg + n_acc > 0x7FFF)
        throw std::invalid_argument("capture: too many samples");

    std::vector<uint8_t> p;
    p.reserve(kQ5CapturePkgLen + 2 * (n_eeg + n_acc));
    put_i64(p, s.time_ms);                                        // time
    p.push_back(0);                                               // result
    put_i64(p, s.pkg_id);                                         // pkg_id
    put_u32(p, static_cast<uint32_t>(s.eeg_channels));            // eeg_channel
    put_u16(p, s.eeg_sample_rate);                                // eeg_sampleRate
    put_u16(p, static_cast<uint16_t>(s.eeg_sample_len));          // eeg_sampleLen
    p.push_back(16);                                              // eeg_resolution
    put_u16(p, static_cast<uint16_t>(s.acc_channels ? kRecorderAccSampleRate : 0));  // acc_sampleRate
    put_u16(p, static_cast<uint16_t>(s.acc_sample_len));          // acc_sampleLen
    p.push_back(16);                                              // acc_resolution
    put_u16(p, static_cast<uint16_t>(kQ5CapturePkgLen));          // eeg_offset
    // The accelerometer block follows the EEG block directly: 8 channels of 10 instants take 160
    // bytes, so it starts at 37 + 160 = 197.
    put_u16(p, static_cast<uint16_t>(kQ5CapturePkgLen + 2 * n_eeg));  // acc_offset
    put_u16(p, static_cast<uint16_t>(2 * (n_eeg + n_acc)));       // dateLen
    for (size_t i = 0; i < n_eeg; ++i) {
        const int32_t v = s.eeg.empty() ? 0 : s.eeg[i];
        // The shift maps -32768 to 0 and 32767 to 65535, so a zero sample goes out as 0x8000, not
        // as zero bytes.
        put_u16(p, static_cast<uint16_t>(v + 32768));
    }
    for (size_t i = 0; i < n_acc; ++i) {
        const int16_t v = s.acc.empty() ? 0 : s.acc[i];
        put_u16(p, static_cast<uint16_t>(v));
    }
    return p;
}

std::vector<uint8_t> q5_build_capture_frame(const Q5CaptureSpec& desc, const Q5FrameOptions& opt) {
    return q5_build_frame(e_wq_msg_acq_pkg, q5_build_capture_payload(desc), opt);
}

std::vector<uint8_t> q5_build_trig_payload(uint32_t start_index, const std::vector<Q5TrigEntry>& entries,
                                           int64_t end_index) {
    if (entries.size() > static_cast<size_t>(kQ5MaxTrigEntries))
        throw std::invalid_argument("trigger message: more than five entries");
    std::vector<uint8_t> p(8, 0);  // leading bytes the receiver does not read
    put_u32(p, start_index);
    // The default end index is one past the last entry: start 7 with two entries gives 9. An
    // explicit end_index keeps only its low 32 bits.
    const uint32_t end = end_index < 0 ? start_index + static_cast<uint32_t>(entries.size())
                                       : static_cast<uint32_t>(end_index);
    put_u32(p, end);
    // All five 16-byte slots are written, unused ones as zeros, so the payload is 96 bytes however
    // many entries are given.
    for (int k = 0; k < kQ5MaxTrigEntries; ++k) {
        const Q5TrigEntry e = static_cast<size_t>(k) < entries.size() ? entries[k] : Q5TrigEntry{};
        put_i64(p, e.trig_ms);
        p.push_back(e.trig_type);
        p.push_back(e.trig_v);
        p.insert(p.end(), 6, 0);  // reserve
    }
    return p;
}

std::vector<uint8_t> q5_build_trig_frame(uint32_t start_index, const std::vector<Q5TrigEntry>& entries,
                                         const Q5FrameOptions& opt, int64_t end_index) {
    return q5_build_frame(e_wq_box_msg_trig_msg, q5_build_trig_payload(start_index, entries, end_index), opt);
}

// The payload is the 4-byte state alone, which gives a Length of 20 and a frame of 30 bytes.
std::vector<uint8_t> q5_build_conn_frame(uint32_t conn_state, const Q5FrameOptions& opt) {
    std::vector<uint8_t> p;
    put_u32(p, conn_state);
    return q5_build_frame(e_wq_box_msg_notify_conn, p, opt);
}
