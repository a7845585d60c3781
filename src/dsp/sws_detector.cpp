// Detector life cycle, parameters and the stimulation log.
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "sws_detector.h"
#include "sws_sti_log.h"
#include "wq_log.h"
#include "wq_time.h"

namespace {

constexpr float kDcPole = 0.9995f;
// Lies far below -32768, the lowest value dc_filter_filter returns, so no filtered sample can be
// mistaken for it.
constexpr double kNoPeak = -2147483648.0;
constexpr double kUvPerCount = 0.4;
constexpr double kMsPerSample = 2.0;

uint32_t monotonic_clock(void*) { return get_cur_time_ms_u32(); }

// Minimum spacing of decisions in ms: the stimulation interval and delay plus
// a fixed 2.75 s, truncated; limited to what the watchdog can hold.
uint32_t decision_spacing_ms(const AudioStiParam& p) {
    // The default parameters give 1000 * ((0 + 1.075) + 2.75), about 3825 ms.
    const double ms = 1000.0 * ((p.stimulate_delay + p.stimulate_interval) + 2.75);
    // The negated test also catches NaN, which must not reach the integer cast.
    if (!(ms > 0.0)) return 0;
    if (ms >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(ms);
}

// Nulling the pointer makes a repeated call do nothing; start, reset and delete all rely on that.
void close_log(SwsDetector* sws) {
    if (sws->sti_log_file != nullptr) {
        std::fclose(sws->sti_log_file);
        sws->sti_log_file = nullptr;
    }
}

}  // namespace

AudioStiParam audio_sti_param_init() {
    AudioStiParam p{};
    p.is_record_log = 0;
    p.swc_up_max = 890.0;
    p.swc_up_min = 36.0;
    p.swc_down_max = -36.0;
    p.swc_down_min = -840.0;
    p.sws_t1_max = 1500.0;
    p.sws_t1_min = 200.0;
    p.sws_t2_max = 900.0;
    p.sws_t2_min = 20.0;
    p.zero_th = 0.3;
    p.sti_pos = 0.5;
    p.stimulate_interval = 1.075;
    p.stimulate_delay = 0.0;
    // Placeholder until sws_detector_start stores the cached volume in the working copy.
    p.sti_volume = -1;
    return p;
}

int audio_get_volume_cache() { return 0; }

SwsDetector* sws_detector_creat(const AudioStiParam* param, const AccWinParam* acc_win) {
    WQ_ASSERT_RET(param != nullptr && acc_win != nullptr, nullptr);
    auto* sws = new (std::nothrow) SwsDetector{};
    if (sws == nullptr) return nullptr;
    // Acquired before the rest is set up, so a failure here only has to delete the record.
    sws->m_fir_lp = fir_filter_creat(kFirLpTapCount, firlpcoeff);
    if (sws->m_fir_lp == nullptr) {
        delete sws;
        return nullptr;
    }
    // Two copies are kept: inParam is converted in place below, while inParam_bak keeps the
    // caller's units for the log header.
    sws->inParam = *param;
    sws->inParam_bak = *param;
    sws->in_acc_win_param = *acc_win;
    // These pointers refer into the same record, so copying a SwsDetector by value would leave the
    // copy pointing at the original.
    sws->mParam = &sws->inParam;
    sws->acc_param = &sws->in_acc_win_param;

    AudioStiParam& p = sws->inParam;
    // A swc_up_min of 36 uV becomes 36 / 0.4 = 90 counts, and below, a sws_t1_min of 200 ms
    // becomes 200 / 2 = 100 samples.
    p.swc_up_min /= kUvPerCount;
    p.swc_up_max /= kUvPerCount;
    p.swc_down_min /= kUvPerCount;
    p.swc_down_max /= kUvPerCount;
    p.sws_t1_max /= kMsPerSample;
    p.sws_t1_min /= kMsPerSample;
    p.sws_t2_max /= kMsPerSample;
    p.sws_t2_min /= kMsPerSample;

    sws->pointIndex = -1;
    sws->sws_step = e_sws_step_find_max;
    sws->m_count_sws_max_v = kNoPeak;
    dc_filter_init(&sws->m_dcp, kDcPole);
    sws->m_clock = monotonic_clock;
    // Interval and delay were not converted above, so they are still in seconds as
    // decision_spacing_ms expects.
    sws->close_no_sti_wdg = s_watchdog_creat(true, decision_spacing_ms(p));
    // The default clock ignores its context, hence the null. The first spacing period is measured
    // from creation.
    s_watchdog_feed_at(&sws->close_no_sti_wdg, sws->m_clock(nullptr));
    return sws;
}

void sws_detector_del(SwsDetector* sws) {
    if (sws == nullptr) return;
    close_log(sws);
    // Must precede the delete, since the only pointer to the filter is inside the record.
    fir_filter_del(sws->m_fir_lp);
    delete sws;
}

void sws_detector_setSimulateFun(SwsDetector* sws, Fun_Simulate fun, void* ctx) {
    WQ_ASSERT_RET(sws != nullptr, );
    sws->m_fun = fun;
    sws->m_fun_ctx = ctx;
}

void sws_detector_set_clock(SwsDetector* sws, FuncSwsClock clock, void* ctx) {
    WQ_ASSERT_RET(sws != nullptr, );
    sws->m_clock = clock != nullptr ? clock : monotonic_clock;
    sws->m_clock_ctx = clock != nullptr ? ctx : nullptr;
    // Readings of two clocks are not comparable, so the watchdog gets a fresh starting point on
    // the new one.
    s_watchdog_feed_at(&sws->close_no_sti_wdg, sws->m_clock(sws->m_clock_ctx));
}

void sws_detector_start(SwsDetector* sws, CStrView log_path, int record_param) {
    WQ_ASSERT_RET(sws != nullptr, );
    close_log(sws);
    if (log_path.c_str != nullptr && log_path.len > 0) {
        // The view carries its own length, whereas fopen needs a terminated string, hence the
        // copy.
        const std::string path(log_path.c_str, static_cast<size_t>(log_path.len));
        sws->sti_log_file = std::fopen(path.c_str(), "w");
    }
    // Set before the early return below, so volume and record_param are updated even when no log
    // is open.
    sws->inParam.sti_volume = audio_get_volume_cache();
    sws->record_param = record_param;
    if (sws->sti_log_file == nullptr) {
        WQ_LOG("not creat sti log\n");
        return;
    }

    const struct tm local = wq_get_tm(get_cur_time_ms_stamp() / 1000, 8);
    char date[32] = {0};
    std::strftime(date, sizeof(date), "%Y%m%d %H:%M:%S", &local);
    // The header shows thresholds in the caller's units; only the volume comes from the working
    // copy, where it was just refreshed.
    const AudioStiParam& b = sws->inParam_bak;
    char header[2048];
    int len = std::snprintf(
        header, sizeof(header),
        "----------%s DSP Version: 24032900,%s-----------\n"
        "swc_up_max: %f\nswc_up_min: %f\nswc_down_max: %f\nswc_down_min: %f\n"
        "sws_t1_max: %f\nsws_t1_min: %f\nsws_t2_max: %f\nsws_t2_min: %f\n"
        "zero_th: %f\nsti_pos: %f\nstimulate_interval: %f\nsti_volume:%d\n",
        date, "", b.swc_up_max, b.swc_up_min, b.swc_down_max, b.swc_down_min, b.sws_t1_max,
        b.sws_t1_min, b.sws_t2_max, b.sws_t2_min, b.zero_th, b.sti_pos, b.stimulate_interval,
        sws->inParam.sti_volume);
    if (len < 0) return;
    // snprintf returns the length the full text would need, so a truncated header is cut to the
    // bytes really in the buffer, without the terminator.
    if (static_cast<size_t>(len) >= sizeof(header)) len = sizeof(header) - 1;
    std::fwrite(header, 1, static_cast<size_t>(len), sws->sti_log_file);
    std::fflush(sws->sti_log_file);
    WQ_LOG("%s\n", header);
}

void sws_detector_reset(SwsDetector* sws) {
    WQ_ASSERT_RET(sws != nullptr, );
    if (sws->sti_log_file != nullptr) {
        WQ_LOG("sti log close\n");
        close_log(sws);
    }
    sws->pointIndex = -1;
    // The count passed to the stimulation callback starts again from 1.
    sws->m_simulate_count = 0;
    // Step and sentinel are set together: a peak search begins with no peak held.
    sws->sws_step = e_sws_step_find_max;
    sws->m_count_sws_max_v = kNoPeak;
    // Also discards a partly filled window, so samples from before the reset do not enter the next
    // mean.
    acc_windows_reset(&sws->acc_win);
}

void sws_detector_push_acc(SwsDetector* sws, const int16_t* data, int channel_count,
                           int data_count_per_ch) {
    WQ_ASSERT_RET(sws != nullptr, );
    acc_windows_push(&sws->acc_win, sws->acc_param, data, channel_count, data_count_per_ch);
}

// Changes only the still count; the stored last window and the running sums stay as they are.
void sws_detector_check(SwsDetector* sws, const AccRes* last_acc, const AccRes* this_acc) {
    WQ_ASSERT_RET(sws != nullptr && last_acc != nullptr && this_acc != nullptr, );
    acc_windows_check(&sws->acc_win, sws->acc_param, last_acc, this_acc);
}
