// The data shape each simulated head produces: how many EEG channels, how many
// samples per packet, at which rate, and whether an accelerometer block
// follows. The simulated box keeps its own table so that it stays an
// independent peer of the library's recorder configuration.
#pragma once
#include <cstdint>

namespace kro_sim {

struct HeadShape {
    int eeg_channels = 0;
    int eeg_rate_hz = 0;     // EEG samples per second and channel
    int eeg_per_pkg = 0;     // EEG sample instants per packet
    int acc_channels = 0;    // 3 with an accelerometer, else 0
    int acc_per_pkg = 0;     // accelerometer sample instants per packet (50 Hz)
    // Microvolts of the largest EEG value (32767 counts), from the head's
    // analogue reference: 13021 for type 101, 10417 for the others.
    double eeg_uv_max = 0;

    bool valid() const { return eeg_channels > 0 && eeg_rate_hz > 0 && eeg_per_pkg > 0; }
    // Nominal packet interval in ms (20 for 10 samples at 500 Hz).
    int ms_per_pkg() const { return valid() ? eeg_per_pkg * 1000 / eeg_rate_hz : 0; }
    // Capture payload bytes: the 37-byte packet header and both sample blocks.
    int payload_len() const { return 37 + 2 * (eeg_channels * eeg_per_pkg + acc_channels * acc_per_pkg); }
};

// Head type codes the box knows.
enum SimHeadType : int {
    sim_head_j9 = 101,        // 2 channels, 50 samples/packet
    sim_head_dov = 44,        // 2 channels, 50 samples/packet
    sim_head_kro = 102,       // 4 channels, 10 samples/packet
    sim_head_kro_10hz = 103,  // 4 channels, 50 samples/packet
    sim_head_q5 = 34,         // no table row in the library
};

// Shape of a known head type; an all-zero shape for any other code.
HeadShape head_shape_for(int head_type);

// Shape streamed by a head whose type the library has no row for (34 and
// unknown codes): still a plausible stream, so that tests can check how the
// library treats it.
HeadShape fallback_head_shape();

}  // namespace kro_sim
