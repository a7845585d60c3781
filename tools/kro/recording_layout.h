// The shape of a recording file: one signal per EEG channel, then one per
// accelerometer axis, with the scale the library reports for the head, and a
// data-record duration in which every signal has a whole number of samples.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kro_cli {

// Channel parameters as the library reports them for the connected head.
struct ChannelParams {
    int eeg_channels = 0, acc_channels = 0;
    double eeg_rate = 0, acc_rate = 0;      // Hz
    int eeg_pkg_len = 0, acc_pkg_len = 0;   // samples per packet
    int eeg_resolution = 0, acc_resolution = 0;
    double eeg_phys_min = 0, eeg_phys_max = 0;
    int eeg_dig_min = 0, eeg_dig_max = 0;
    std::string eeg_unit;
    double acc_phys_min = 0, acc_phys_max = 0;
    int acc_dig_min = 0, acc_dig_max = 0;
    std::string acc_unit;
};

struct SignalInfo {
    std::string label;
    std::string unit;
    double phys_min = 0, phys_max = 0;
    int dig_min = 0, dig_max = 0;
    int rate_hz = 0;
    int per_record = 0;  // samples per data record
    bool acc = false;

    // Physical value of a digital one, linear between the two range ends.
    double physical(int32_t digital) const {
        return phys_min + (static_cast<double>(digital) - dig_min) * (phys_max - phys_min) /
                              (static_cast<double>(dig_max) - dig_min);
    }
};

struct RecordingLayout {
    int eeg_channels = 0, acc_channels = 0;
    int eeg_rate = 0, acc_rate = 0;
    int eeg_pkg_len = 0, acc_pkg_len = 0;
    double record_s = 0;      // data-record duration
    int record_10us = 0;      // the same in units of 10 microseconds
    std::vector<SignalInfo> signals;  // EEG channels, then accelerometer axes

    double ms_per_pkg() const { return eeg_pkg_len * 1000.0 / eeg_rate; }
};

// False with a reason when the head's parameters cannot describe a file
// (unknown head type, non-integer rates, empty or inverted ranges).
bool make_layout(const ChannelParams& p, RecordingLayout* out, std::string* why);

}  // namespace kro_cli
