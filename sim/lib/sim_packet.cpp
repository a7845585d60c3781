/*
 * Turns simulated signal values into a capture payload and, in the other direction, reads the
 * packet id back out of a finished frame.
 */
#include "sim_packet.h"

#include <cstddef>

#include "frame_builder.h"

namespace kro_sim {

std::vector<uint8_t> sim_capture_payload(const SignalSpec& signal, const HeadShape& s, int64_t pkg_id,
                                         int64_t device_ms) {
    Q5CaptureSpec desc;
    desc.time_ms = device_ms;
    desc.pkg_id = pkg_id;
    desc.eeg_sample_rate = static_cast<uint16_t>(s.eeg_rate_hz);
    desc.eeg_channels = s.eeg_channels;
    desc.eeg_sample_len = s.eeg_per_pkg;
    desc.acc_channels = s.acc_channels;
    desc.acc_sample_len = s.acc_per_pkg;
    desc.eeg.reserve(static_cast<size_t>(s.eeg_channels * s.eeg_per_pkg));
    // Values are stored sample by sample with all channels together: with 8 channels, sample 2 of
    // channel 3 lands at index 2 * 8 + 3 = 19. Subtracting 32768 shifts the range 0..65535 into
    // int16_t, so 32768 becomes 0 and 0 becomes -32768.
    for (int i = 0; i < s.eeg_per_pkg; ++i) {
        for (int c = 0; c < s.eeg_channels; ++c) {
            desc.eeg.push_back(
                static_cast<int16_t>(static_cast<int32_t>(sim_eeg_value(signal, s, pkg_id, i, c)) - 32768));
        }
    }
    desc.acc.reserve(static_cast<size_t>(s.acc_channels * s.acc_per_pkg));
    for (int i = 0; i < s.acc_per_pkg; ++i) {
        for (int c = 0; c < s.acc_channels; ++c) {
            desc.acc.push_back(static_cast<int16_t>(sim_acc_value(signal, s, pkg_id, i, c)));
        }
    }
    return q5_build_capture_payload(desc);
}

size_t sim_capture_data_offset() { return kQ5CapturePkgLen; }

// Returns false, leaving pkg_id untouched, for frames that are too short, lack the notify prefix
// or carry another command.
bool sim_frame_capture_id(const std::string& frame, int64_t* pkg_id) {
    const size_t id_at = kQ5FixedLen + offsetof(T_WqMsgDataCapturePkg, pkg_id);
    // The size is tested first so that the 8 id bytes lie inside the frame when they are read.
    if (frame.size() < id_at + 8 || frame.compare(0, kQ5PrefixLen, "+Notify:") != 0) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(frame.data());
    if (q5_rd_u16(b + kQ5PrefixLen + offsetof(T_WqMsgHeader, CMD)) != e_wq_msg_acq_pkg) return false;
    *pkg_id = q5_rd_i64(b + id_at);
    return true;
}

}  // namespace kro_sim
