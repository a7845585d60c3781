// Channel parameters of a head as the SDK reports them: 16-bit EEG with a
// symmetric physical range in uV, and a 14-bit +-4000 mG accelerometer.
#pragma once
#include "recording_layout.h"

namespace cli_test {

inline kro_cli::ChannelParams head_params(int eeg_channels, double eeg_rate, int eeg_pkg_len, double eeg_phys_max,
                                          int acc_channels, double acc_rate, int acc_pkg_len) {
    kro_cli::ChannelParams p;
    p.eeg_channels = eeg_channels;
    p.eeg_rate = eeg_rate;
    p.eeg_pkg_len = eeg_pkg_len;
    p.eeg_phys_min = -eeg_phys_max;
    p.eeg_phys_max = eeg_phys_max;
    p.eeg_dig_min = -32768;
    p.eeg_dig_max = 32767;
    p.eeg_unit = "uV";
    p.acc_channels = acc_channels;
    p.acc_rate = acc_rate;
    p.acc_pkg_len = acc_pkg_len;
    p.acc_phys_min = -4000;
    p.acc_phys_max = 4000;
    p.acc_dig_min = -8192;
    p.acc_dig_max = 8191;
    p.acc_unit = "mG";
    return p;
}

}  // namespace cli_test
