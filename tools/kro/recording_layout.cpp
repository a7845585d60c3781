/*
 * Builds a recording layout from the parameters of a head in one pass. The EEG values are checked
 * first, then those of the accelerometer if it has channels, then a record duration that suits
 * both rates is picked, and the signal list comes last because its sample counts depend on that
 * duration. The work is done in a local layout that is copied out at the end, so after a failure
 * *out is unchanged and *why holds the reason.
 */
#include "recording_layout.h"

#include <cmath>

namespace kro_cli {

namespace {

// Takes a rate within 1e-9 of a whole number, up to 1000000. The test is written as !(r > 0) so
// that NaN is refused too.
bool integral_rate(double r, int* out) {
    const double n = std::round(r);
    if (!(r > 0) || std::fabs(r - n) > 1e-9 || n > 1e6) return false;
    *out = static_cast<int>(n);
    return true;
}

}  // namespace

bool make_layout(const ChannelParams& p, RecordingLayout* out, std::string* why) {
    RecordingLayout l;
    if (p.eeg_channels <= 0 || !integral_rate(p.eeg_rate, &l.eeg_rate) || p.eeg_pkg_len <= 0) {
        *why = "the head type is unknown to the library (no EEG channels or sample rate)";
        return false;
    }
    // Equal digital ends would make SignalInfo::physical() divide by zero.
    if (!(p.eeg_phys_max > p.eeg_phys_min) || p.eeg_dig_max <= p.eeg_dig_min) {
        *why = "the library reports no usable EEG range for this head";
        return false;
    }
    l.eeg_channels = p.eeg_channels;
    l.eeg_pkg_len = p.eeg_pkg_len;
    if (p.acc_channels > 0) {
        if (!integral_rate(p.acc_rate, &l.acc_rate) || p.acc_pkg_len <= 0 ||
            !(p.acc_phys_max > p.acc_phys_min) || p.acc_dig_max <= p.acc_dig_min) {
            *why = "the library reports no usable accelerometer rate or range for this head";
            return false;
        }
        l.acc_channels = p.acc_channels;
        l.acc_pkg_len = p.acc_pkg_len;
    }

    // Short records keep the part lost at an interrupted end small; every
    // signal needs a whole number of samples per record.
    static const int kCandidates10us[] = {10000, 20000, 25000, 50000, 100000};  // 0.1 .. 1 s
    for (int d : kCandidates10us) {
        // The shortest fitting duration wins. At 250 Hz, 250 * 10000 divides by 100000, giving 25
        // samples in 0.1 s; 256 Hz fails at 0.1 and 0.2 s and gets 64 samples in 0.25 s. The
        // product can exceed an int, hence the wider type.
        const bool eeg_ok = (static_cast<long long>(l.eeg_rate) * d) % 100000 == 0;
        const bool acc_ok = l.acc_channels == 0 || (static_cast<long long>(l.acc_rate) * d) % 100000 == 0;
        if (eeg_ok && acc_ok) {
            l.record_10us = d;
            break;
        }
    }
    if (l.record_10us == 0) {
        *why = "the sample rates do not fit whole data records of 0.1 to 1 s";
        return false;
    }
    l.record_s = l.record_10us / 100000.0;

    const int eeg_per = static_cast<int>(static_cast<long long>(l.eeg_rate) * l.record_10us / 100000);
    for (int c = 0; c < l.eeg_channels; ++c) {
        SignalInfo s;
        s.label = "EEG " + std::to_string(c + 1);
        s.unit = p.eeg_unit;
        s.phys_min = p.eeg_phys_min;
        s.phys_max = p.eeg_phys_max;
        s.dig_min = p.eeg_dig_min;
        s.dig_max = p.eeg_dig_max;
        s.rate_hz = l.eeg_rate;
        s.per_record = eeg_per;
        l.signals.push_back(s);
    }
    static const char* const kAxes[] = {"X", "Y", "Z"};
    const int acc_per = static_cast<int>(static_cast<long long>(l.acc_rate) * l.record_10us / 100000);
    for (int c = 0; c < l.acc_channels; ++c) {
        SignalInfo s;
        // The temporary string lives until the end of the statement, so its c_str() is still valid
        // when appended; a fourth axis becomes "ACC 4".
        s.label = std::string("ACC ") + (c < 3 ? kAxes[c] : std::to_string(c + 1).c_str());
        s.unit = p.acc_unit;
        s.phys_min = p.acc_phys_min;
        s.phys_max = p.acc_phys_max;
        s.dig_min = p.acc_dig_min;
        s.dig_max = p.acc_dig_max;
        s.rate_hz = l.acc_rate;
        s.per_record = acc_per;
        s.acc = true;
        l.signals.push_back(s);
    }
    *out = l;
    return true;
}

}  // namespace kro_cli
