// Data shape of every head model, keyed by the head type the box reports.
#pragma once
#include <cstdint>

// Fixed underlying type: the box may report any code, and every int32 is a
// valid value of the type.
typedef enum : int32_t {
    e_recorder_type_q5 = 34,
    e_recorder_type_dov = 44,
    e_recorder_type_j9 = 101,
    e_recorder_type_kro = 102,
    e_recorder_type_kro_10hz = 103,
} E_RecorderType;

typedef struct {
    bool enable;           // the type has a configuration
    bool notify_app;       // carried, not read by this library
    bool include_acc;      // the head sends a 3-axis accelerometer block
    bool include_algo;     // carried, not read by this library
    int32_t sample_rate;   // EEG Hz
    int32_t sample_count;  // EEG instants per packet
    int32_t channel_count; // EEG channels
    int32_t ref_uv;        // analogue reference, microvolts
    int32_t trans_delay_ms;// carried, not read by this library
} T_RecorderConfig;

// The row for the type, or an all-zero record (enable false) for an unknown one.
T_RecorderConfig wq_recorder_config_get(E_RecorderType recorder_type);
T_RecorderConfig wq_recorder_config_get(int recorder_type);

// Accelerometer rate of every head that has one.
constexpr int32_t kRecorderAccSampleRate = 50;
constexpr int32_t kRecorderAccChannels = 3;

// Accelerometer instants per packet: sample_count * 50 / sample_rate, 0 without one.
int32_t wq_recorder_acc_sample_count(const T_RecorderConfig& cfg);
