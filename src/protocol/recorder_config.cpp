/*
 * Finds a head's data shape by a linear scan of a constant table and derives the accelerometer
 * block size from it.
 */
#include "recorder_config.h"

namespace {

struct Row {
    int type;
    T_RecorderConfig cfg;
};

// enable, notify_app, include_acc, include_algo, rate, count, channels, ref_uv, delay
constexpr Row kRows[] = {
    {e_recorder_type_j9, {true, true, true, true, 500, 50, 2, 2500000, 22}},
    {e_recorder_type_dov, {true, true, true, true, 500, 50, 2, 2000000, 20}},
    {e_recorder_type_kro, {true, true, true, false, 500, 10, 4, 2000000, 32}},
    {e_recorder_type_kro_10hz, {true, true, true, false, 500, 50, 4, 2000000, 12}},
};

}  // namespace

T_RecorderConfig wq_recorder_config_get(int recorder_type) {
    for (const Row& r : kRows) {
        if (r.type == recorder_type) return r.cfg;
    }
    return T_RecorderConfig{};
}

T_RecorderConfig wq_recorder_config_get(E_RecorderType recorder_type) {
    // The cast selects the int overload; without it this function would call itself.
    return wq_recorder_config_get(static_cast<int>(recorder_type));
}

// 50 EEG instants at 500 Hz give 50 * 50 / 500 = 5; 10 give 1. The rate test prevents division by
// zero.
int32_t wq_recorder_acc_sample_count(const T_RecorderConfig& cfg) {
    if (!cfg.include_acc || cfg.sample_rate <= 0) return 0;
    return cfg.sample_count * kRecorderAccSampleRate / cfg.sample_rate;
}
