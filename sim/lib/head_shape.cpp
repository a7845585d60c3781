/*
 * Maps a head type code to its packet layout through one builder that fixes the 500 Hz EEG rate
 * and three accelerometer channels.
 */
#include "head_shape.h"

namespace kro_sim {

namespace {
HeadShape make(int ch, int per_pkg, double uv_max = 10417.0) {
    HeadShape s;
    s.eeg_uv_max = uv_max;
    s.eeg_channels = ch;
    s.eeg_rate_hz = 500;
    s.eeg_per_pkg = per_pkg;
    s.acc_channels = 3;
    // 50 Hz against 500 Hz: 10 EEG samples give 1, 50 give 5.
    s.acc_per_pkg = per_pkg * 50 / 500;
    return s;
}
}  // namespace

HeadShape head_shape_for(int head_type) {
    switch (head_type) {
        case sim_head_j9: return make(2, 50, 13021.0);
        case sim_head_dov: return make(2, 50);
        case sim_head_kro: return make(4, 10);
        case sim_head_kro_10hz: return make(4, 50);
        default: return HeadShape{};
    }
}

HeadShape fallback_head_shape() { return make(4, 10); }

}  // namespace kro_sim
