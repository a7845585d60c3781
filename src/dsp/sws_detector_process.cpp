// Per-sample processing: filtering, the three-sample window, the wave search
// and the gated, spaced stimulation decision.
#include <cmath>

#include "sws_detector.h"
#include "sws_sti_log.h"
#include "wq_log.h"
#include "wq_time.h"

namespace {

constexpr double kNoPeak = -2147483648.0;
constexpr double kNoTrough = 2147483647.0;
// Samples after a peak during which only a higher peak replaces it.
constexpr int kPeakHoldSamples = 75;
// Fixed latency of the stimulus path in ms, compensated in the target.
constexpr double kFixedLatencyMs = 50.0 + 15.0;
// Still windows needed before the subject counts as asleep and still.
constexpr int64_t kStillWindowsForSti = 120;

// Drops the current wave. The peak level has to be cleared because t1_count stands still in the
// find_max step: with the old level kept, a lower peak could be refused for good.
inline void abandon(SwsDetector* sws) {
    sws->sws_step = e_sws_step_find_max;
    sws->m_count_sws_max_v = kNoPeak;
}

struct PacketRun {
    int stage;
    bool wake;
};

uint32_t now_ms(const SwsDetector* sws) { return sws->m_clock(sws->m_clock_ctx); }

// A stimulation point was found; the spacing watchdog decides whether it counts.
void decide(SwsDetector* sws, PacketRun& run) {
    if (!s_watchdog_check_at(&sws->close_no_sti_wdg, now_ms(sws))) return;
    if (run.stage != 0) run.wake = true;
    if (run.wake) {
        sws_sti_log_line(sws->sti_log_file, "NoSti,Stage:%d,point count: %lld\n", run.stage,
                         static_cast<long long>(sws->pointIndex));
        // A suppressed point restarts the spacing too, so the next one is held off just as after a
        // stimulus.
        s_watchdog_feed_at(&sws->close_no_sti_wdg, now_ms(sws));
        return;
    }
    sws->m_simulate_count += 1;
    if (sws->m_fun != nullptr) sws->m_fun(sws->m_fun_ctx, true, sws->m_simulate_count);
    wq_log_out("(%lld) %s: sw find\n", static_cast<long long>(get_cur_time_ms_stamp()),
               "sws_detector_process");
    s_watchdog_feed_at(&sws->close_no_sti_wdg, now_ms(sws));
    sws_sti_log_line(sws->sti_log_file, "point count: %lld\t\tstim count: (%d)%d\n",
                     static_cast<long long>(sws->pointIndex), 0, sws->m_simulate_count);
}

// One raw sample, already converted to signed.
inline void step(SwsDetector* sws, int32_t x, int i, int data_count, PacketRun& run) {
    x = fir_filter_filter(sws->m_fir_lp, x);
    x = dc_filter_filter(&sws->m_dcp, x);
    sws->pointIndex += 1;
    // The index is raised first, so from a start value of -1 samples 0, 1 and 2 only fill the
    // window and sample 3 is the first one searched.
    if (sws->pointIndex == 0) {
        sws->prev = x;
        return;
    }
    if (sws->pointIndex == 1) {
        sws->current = x;
        return;
    }
    if (sws->pointIndex == 2) {
        sws->next = x;
        return;
    }
    sws->prev = sws->current;
    sws->current = sws->next;
    sws->next = x;
    if (find_need_sti(sws, sws->prev, sws->current, sws->next, i, data_count) >= 0) {
        decide(sws, run);
    }
}

void finish_packet(SwsDetector* sws, int sti_volume) {
    if (sti_volume != sws->inParam.sti_volume) {
        sws->inParam.sti_volume = sti_volume;
        sws_sti_log_line(sws->sti_log_file, "StiVolume:%d,point count: %lld\n", sti_volume,
                         static_cast<long long>(sws->pointIndex));
    }
}

inline uint16_t read_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}

}  // namespace

// Follows one wave through peak, zero crossing, trough and rise. Returns 0 on the sample where a
// stimulation point is found, otherwise -1. The tests run in sequence, so one sample can advance
// more than one step.
int find_need_sti(SwsDetector* sws, int prev, int current, int next, int i, int data_count) {
    const AudioStiParam& P = *sws->mParam;
    const double v = current;

    if (v > P.swc_up_max) {
        abandon(sws);
        return -1;
    }
    // Peak. Within the hold time only a higher peak replaces the current one.
    if (v > P.swc_up_min && current >= prev && current > next &&
        (v > sws->m_count_sws_max_v || sws->t1_count > kPeakHoldSamples)) {
        // This restarts the wave from whatever step it was in. On a flat top the last sample
        // counts, and with t1_count at 76 even a lower peak takes over.
        sws->m_count_sws_max_v = v;
        sws->m_count_sws_min_v = kNoTrough;
        sws->t1_count = 0;
        sws->sws_step = e_sws_step_find_zero;
    }
    if (sws->sws_step == e_sws_step_find_max) return -1;

    if (sws->sws_step == e_sws_step_find_zero && current <= 0 && prev > 0) {
        sws->sws_step = e_sws_step_find_min;
    }
    // A rebound is tolerated up to this level: with swc_up_min 30 and zero_th 0.5, a value of 15
    // passes and 16 drops the wave.
    if (sws->sws_step == e_sws_step_find_min && v > std::round(P.swc_up_min * P.zero_th)) {
        abandon(sws);
        return -1;
    }
    // The peak sample itself counts as 1, and counting goes on after the trough, so a deeper
    // trough is still timed from the peak.
    sws->t1_count += 1;
    if ((sws->sws_step == e_sws_step_find_zero || sws->sws_step == e_sws_step_find_min) &&
        sws->t1_count > P.sws_t1_max) {
        abandon(sws);
        return -1;
    }
    if (v < P.swc_down_min) {
        abandon(sws);
        return -1;
    }
    // Trough; a deeper one found later replaces it.
    if (sws->t1_count > P.sws_t1_min && v < P.swc_down_max && current < prev && current <= next &&
        v < sws->m_count_sws_min_v) {
        sws->m_count_sws_min_v = v;
        sws->t2_count = 0;
        sws->t1_count_at_min = sws->t1_count;
        // Only a deeper trough found in the sti step can be this late; the earlier steps have
        // already timed out above.
        if (sws->t1_count > P.sws_t1_max) {
            abandon(sws);
            return -1;
        }
        sws->sws_step = e_sws_step_sti;
        sws->adjust_sti_v_p = 0;
    }
    if (sws->sws_step != e_sws_step_sti) return -1;

    sws->t2_count += 1;
    // With sti_pos 0.5, a peak of 80 and a trough of -60 this is 10, halfway between them.
    const double sti_v = P.sti_pos * (sws->m_count_sws_max_v + sws->m_count_sws_min_v);
    const double pkg_dura = 2.0 * data_count;
    // Time from this sample to the end of its packet at 2 ms per sample: for data_count 50 and i
    // 44 it is 5 * 2 = 10 ms.
    const double pkg_adjust_ms = static_cast<double>(data_count - i - 1) * pkg_dura / data_count;
    const double need_delay_sti_ms = P.sti_pos * (2.0 * sws->t1_count_at_min);
    const double need_adjust_sti_ms = pkg_adjust_ms + kFixedLatencyMs;
    // The target moves from the phase level sti_v down towards the trough as
    // the latency to compensate approaches the phase delay. A phase delay of
    // 0 (sti_pos 0) leaves nothing to interpolate: the latency exceeds it
    // and the stimulus goes out at once below.
    double adjust_sti_v = sti_v;
    if (need_delay_sti_ms > 0.0) {
        // With those 10 ms the latency is 75 ms. For t1_count_at_min 100 and sti_pos 0.5 the phase
        // delay is 100 ms, so the target is -60 + 0.25 * 70 = -42.5.
        adjust_sti_v = sws->m_count_sws_min_v + (need_delay_sti_ms - need_adjust_sti_ms) /
                                                    need_delay_sti_ms *
                                                    (sti_v - sws->m_count_sws_min_v);
    }
    if (sws->t2_count > P.sws_t2_min) {
        if (sws->t2_count > P.sws_t2_max) {
            abandon(sws);
            return -1;
        }
        // In the second case the signal rises through the target: the previous sample lay below
        // its own target and this one reaches the current one. Each sample has its own target
        // because i changes.
        if (need_adjust_sti_ms > need_delay_sti_ms ||
            (v >= adjust_sti_v && sws->adjust_sti_v_p > prev)) {
            abandon(sws);
            return 0;
        }
    }
    sws->adjust_sti_v_p = adjust_sti_v;
    return -1;
}

// Takes samples of one channel centred on 32768, which becomes 0. An empty packet may have null
// data and still updates the volume.
void sws_detector_process(SwsDetector* sws, const uint16_t* data, int data_count, int stage,
                          int sti_volume) {
    WQ_ASSERT_RET(sws != nullptr, );
    WQ_ASSERT_RET(data_count <= 0 || data != nullptr, );
    PacketRun run{stage, sws->acc_win.acc_static_point < kStillWindowsForSti};
    for (int i = 0; i < data_count; ++i) {
        step(sws, static_cast<int32_t>(data[i]) - 32768, i, data_count, run);
    }
    finish_packet(sws, sti_volume);
}

// Reads one channel from interleaved EEG values that are followed by the accelerometer values, 16
// bits each. Stage and volume are taken as 0, so only stillness and spacing can hold back a
// stimulus.
bool sws_detector_feed_packet(SwsDetector* sws, const uint8_t* data, size_t data_len,
                              int eeg_ch_count, int eeg_channel, int eeg_count, int acc_ch_count,
                              int acc_count) {
    WQ_ASSERT_RET(sws != nullptr && data != nullptr, false);
    WQ_ASSERT_RET(eeg_ch_count > 0 && eeg_channel >= 0 && eeg_channel < eeg_ch_count, false);
    WQ_ASSERT_RET(eeg_count >= 0 && acc_count >= 0, false);
    WQ_ASSERT_RET(acc_count == 0 || acc_ch_count >= 3, false);
    const size_t eeg_values = static_cast<size_t>(eeg_ch_count) * static_cast<size_t>(eeg_count);
    const size_t acc_values =
        acc_count == 0 ? 0 : static_cast<size_t>(acc_ch_count) * static_cast<size_t>(acc_count);
    WQ_ASSERT_RET((eeg_values + acc_values) * 2 <= data_len, false);

    PacketRun run{0, sws->acc_win.acc_static_point < kStillWindowsForSti};
    const size_t stride = static_cast<size_t>(eeg_ch_count) * 2;
    const uint8_t* p = data + static_cast<size_t>(eeg_channel) * 2;
    for (int i = 0; i < eeg_count; ++i, p += stride) {
        step(sws, static_cast<int32_t>(read_le16(p)) - 32768, i, eeg_count, run);
    }
    finish_packet(sws, 0);
    // Pushed last: the stillness gate was read before the samples, so this packet's movement
    // counts from the next packet on.
    acc_windows_push_le(&sws->acc_win, sws->acc_param, data + eeg_values * 2, acc_ch_count,
                        acc_count);
    return true;
}
