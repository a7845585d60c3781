#include "channel_params.h"

#include <cmath>

#include "recorder_config.h"

namespace chp {
namespace {

constexpr int32_t kAccRateHz = 50;
constexpr int32_t kAccChannels = 3;
constexpr int32_t kTypeQ5 = 34;  // narrow accelerometer range

T_RecorderConfig row(int32_t head_type) { return wq_recorder_config_get(head_type); }

// EEG physical full scale in microvolts: the reference divided by the
// front end's gain of 48 and by 4, rounded in single precision.
long eeg_full_scale(const T_RecorderConfig& c) {
    // A ref_uv of 4500000 gives 23437.5, which lroundf takes away from zero to 23438; eeg_phy_min
    // returns the same value negated.
    return lroundf(static_cast<float>(c.ref_uv) / 48.0f / 4.0f);
}

}  // namespace

bool configured(int32_t t) { return row(t).enable; }

double eeg_sample_rate(int32_t t) {
    const T_RecorderConfig c = row(t);
    return c.enable ? static_cast<double>(c.sample_rate) : 0.0;
}

double acc_sample_rate(int32_t t) { return row(t).include_acc ? static_cast<double>(kAccRateHz) : 0.0; }

int32_t eeg_pkg_len(int32_t t) {
    const T_RecorderConfig c = row(t);
    return c.enable ? c.sample_count : 0;
}

int32_t acc_pkg_len(int32_t t) {
    const T_RecorderConfig c = row(t);
    if (!c.include_acc || c.sample_rate <= 0) return 0;
    // Multiplying first keeps the integer result: 50 samples at 500 Hz give 2500 / 500 = 5, while
    // 50 / 500 alone would be 0.
    return c.sample_count * kAccRateHz / c.sample_rate;
}

int32_t eeg_channel_count(int32_t t) {
    const T_RecorderConfig c = row(t);
    return c.enable ? c.channel_count : 0;
}

int32_t acc_channel_count(int32_t t) { return row(t).include_acc ? kAccChannels : 0; }

int32_t resolution_bits() { return 16; }

double eeg_phy_max(int32_t t) {
    const T_RecorderConfig c = row(t);
    return c.enable ? static_cast<double>(eeg_full_scale(c)) : 0.0;
}

double eeg_phy_min(int32_t t) {
    const T_RecorderConfig c = row(t);
    return c.enable ? -static_cast<double>(eeg_full_scale(c)) : 0.0;
}

int32_t eeg_digital_max() { return 32767; }
int32_t eeg_digital_min() { return -32768; }
const char* eeg_phy_unit() { return "uV"; }
double acc_phy_max() { return 4000.0; }
double acc_phy_min() { return -4000.0; }
// The physical range is 4000 mG either way, so one count is about 2 mG with 2047 and about 0.5 mG
// with 8191.
int32_t acc_digital_max(int32_t t) { return t == kTypeQ5 ? 2047 : 8191; }
int32_t acc_digital_min(int32_t t) { return t == kTypeQ5 ? -2048 : -8192; }
const char* acc_phy_unit() { return "mG"; }

int64_t ms_per_pkg(int32_t t) {
    const double rate = eeg_sample_rate(t);
    // Keeps a missing rate out of the division. As an example of the truncation, 32 samples at 300
    // Hz give 106, not 106.67.
    if (!(rate > 0.0)) return 0;
    return static_cast<int64_t>(static_cast<double>(eeg_pkg_len(t)) * 1000.0 / rate);
}

PacketShape packet_shape(int32_t t) {
    PacketShape s;
    s.head_type = t;
    s.configured = configured(t);
    s.eeg_channels = eeg_channel_count(t);
    s.acc_channels = acc_channel_count(t);
    s.eeg_len = eeg_pkg_len(t);
    s.acc_len = acc_pkg_len(t);
    s.eeg_rate = static_cast<int32_t>(eeg_sample_rate(t));
    s.ms_per_pkg = ms_per_pkg(t);
    return s;
}

}  // namespace chp
