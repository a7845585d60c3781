#include "sim_packet.h"

#include "frame_builder.h"

namespace kro_sim {

std::vector<uint8_t> sim_capture_payload(const SignalSpec& signal, const HeadShape& s, int64_t pkg_id,
                                         int64_t device_ms) {
    Q5CaptureSpec spec;
    spec.time_ms = device_ms;
    spec.pkg_id = pkg_id;
    spec.eeg_sample_rate = static_cast<uint16_t>(s.eeg_rate_hz);
    spec.eeg_channels = s.eeg_channels;
    spec.eeg_sample_len = s.eeg_per_pkg;
    spec.acc_channels = s.acc_channels;
    spec.acc_sample_len = s.acc_per_pkg;
    spec.eeg.reserve(static_cast<size_t>(s.eeg_channels * s.eeg_per_pkg));
    for (int i = 0; i < s.eeg_per_pkg; ++i) {
        for (int c = 0; c < s.eeg_channels; ++c) {
            spec.eeg.push_back(
                static_cast<int16_t>(static_cast<int32_t>(sim_eeg_value(signal, s, pkg_id, i, c)) - 32768));
        }
    }
    spec.acc.reserve(static_cast<size_t>(s.acc_channels * s.acc_per_pkg));
    for (int i = 0; i < s.acc_per_pkg; ++i) {
        for (int c = 0; c < s.acc_channels; ++c) {
            spec.acc.push_back(static_cast<int16_t>(sim_acc_value(signal, s, pkg_id, i, c)));
        }
    }
    return q5_build_capture_payload(spec);
}

size_t sim_capture_data_offset() { return kQ5CapturePkgLen; }

}  // namespace kro_sim
