// Data shape and scale of a head type, derived from the recorder
// configuration table. Shared by the exported channel-parameter getters and
// the acquisition data path, so both always agree.
#pragma once
#include <cstdint>

namespace chp {

bool configured(int32_t head_type);          // the type has a row in the table
double eeg_sample_rate(int32_t head_type);   // Hz, 0 when the type has no configuration
double acc_sample_rate(int32_t head_type);   // 50 Hz with an accelerometer, else 0
int32_t eeg_pkg_len(int32_t head_type);      // EEG sample instants per packet
int32_t acc_pkg_len(int32_t head_type);      // accelerometer instants per packet
int32_t eeg_channel_count(int32_t head_type);
int32_t acc_channel_count(int32_t head_type);  // 3 with an accelerometer, else 0
int32_t resolution_bits();                     // 16 for EEG and accelerometer
double eeg_phy_max(int32_t head_type);         // microvolts, 0 without configuration
double eeg_phy_min(int32_t head_type);
int32_t eeg_digital_max();
int32_t eeg_digital_min();
const char* eeg_phy_unit();
double acc_phy_max();                          // milli-g
double acc_phy_min();
int32_t acc_digital_max(int32_t head_type);
int32_t acc_digital_min(int32_t head_type);
const char* acc_phy_unit();

// Nominal packet duration in ms (EEG packet length * 1000 / EEG rate,
// truncated); 0 when the type has no configuration.
int64_t ms_per_pkg(int32_t head_type);

// What the data path compares every packet of a head type with, read from
// the table at once: the same values as the getters above.
struct PacketShape {
    int32_t head_type = 0;
    bool configured = false;
    int32_t eeg_channels = 0;
    int32_t acc_channels = 0;
    int32_t eeg_len = 0;
    int32_t acc_len = 0;
    int32_t eeg_rate = 0;  // Hz, truncated
    int64_t ms_per_pkg = 0;
};
PacketShape packet_shape(int32_t head_type);

}  // namespace chp
