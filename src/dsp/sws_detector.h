// Slow-wave detector: follows one EEG channel sample by sample and decides
// when a slow oscillation (positive peak, fall through zero, deep trough, rise)
// has reached the phase at which a stimulus should be given. Decisions are
// spaced by a minimum interval, withheld while the head moves (accelerometer
// gate) or while the caller reports a non-zero stage, and may be written to a
// plain-text stimulation log. A stimulus is requested through a callback; the
// detector itself knows nothing of how it is delivered.
//
// Single-threaded: every function, and the callback, run on the owner's
// thread. Nothing allocates while processing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "acc_window.h"
#include "c_str_view.h"
#include "dsp_filters.h"
#include "s_watchdog.h"

// Detector parameters as given by the caller: amplitudes in uV, times in ms.
struct AudioStiParam {
    int is_record_log;          // not consulted by the detector
    double swc_up_max;          // a filtered sample above it abandons the wave
    double swc_up_min;          // a positive peak must exceed it
    double swc_down_max;        // a trough must lie below it
    double swc_down_min;        // a filtered sample below it abandons the wave
    double sws_t1_max;          // longest peak-to-trough time
    double sws_t1_min;          // the trough must come later than this after the peak
    double sws_t2_max;          // longest wait for the stimulation point after the trough
    double sws_t2_min;          // no stimulation earlier than this after the trough
    double zero_th;             // fraction of swc_up_min the signal must stay below after zero
    double sti_pos;             // phase target: fraction from trough towards peak
    double stimulate_interval;  // seconds; part of the minimum spacing of decisions
    double stimulate_delay;     // seconds; part of the minimum spacing of decisions
    int sti_volume;             // stimulation volume last reported to the log
};

enum E_SwsDetectorStep {
    e_sws_step_find_max = 0,   // waiting for a positive peak
    e_sws_step_find_zero = 1,  // peak found, waiting for the fall through zero
    e_sws_step_find_min = 2,   // below zero, waiting for the trough
    e_sws_step_sti = 3,        // trough found, waiting for the stimulation point
};

// Stimulation request: `en` is always true, `count` the number of requests
// since the last reset (this one included). Runs synchronously inside
// sws_detector_process.
typedef void (*Fun_Simulate)(void* ctx, bool en, int count);

// Monotonic millisecond clock used for the spacing of decisions.
typedef uint32_t (*FuncSwsClock)(void* ctx);

struct SwsDetector {
    DC_Filter m_dcp;               // second filter stage, K = 0.9995
    FirFilter* m_fir_lp;           // first filter stage, firlpcoeff
    E_SwsDetectorStep sws_step;
    int t1_count;                  // samples since the current peak
    int t1_count_at_min;           // t1_count when the current trough was taken
    int t2_count;                  // samples since the current trough
    double m_count_sws_min_v;      // current trough value
    double m_count_sws_max_v;      // current peak value; -2147483648.0 when none is held
    int m_simulate_count;          // stimulations requested since the last reset
    int current, prev, next;       // three newest filtered samples (prev oldest)
    double adjust_sti_v_p;         // stimulation target of the previous sample
    int64_t pointIndex;            // index of the newest filtered sample; -1 before the first
    Fun_Simulate m_fun;
    void* m_fun_ctx;
    int record_param;              // kept for the owner; not used here
    AudioStiParam* mParam;         // points at inParam
    AudioStiParam inParam;         // working copy in counts (0.4 uV) and samples (2 ms)
    AudioStiParam inParam_bak;     // unconverted copy, for the log header
    AccWinParam in_acc_win_param;
    AccWinParam* acc_param;        // points at in_acc_win_param
    AccWindows acc_win;
    std::FILE* sti_log_file;       // open stimulation log or null
    SWatchDog close_no_sti_wdg;    // minimum spacing of decisions
    FuncSwsClock m_clock;          // defaults to the monotonic clock
    void* m_clock_ctx;
};

// Defaults used by the handle.
AudioStiParam audio_sti_param_init();
// The stimulation volume known to the SDK: always 0.
int audio_get_volume_cache();

// Copies both parameter records; returns null on bad arguments or when out of
// memory. Release with sws_detector_del.
SwsDetector* sws_detector_creat(const AudioStiParam* param, const AccWinParam* acc_win);
// Closes the log if open and releases everything. Null is accepted.
void sws_detector_del(SwsDetector* sws);

struct SwsDetectorDeleter {
    void operator()(SwsDetector* sws) const { sws_detector_del(sws); }
};
using SwsDetectorPtr = std::unique_ptr<SwsDetector, SwsDetectorDeleter>;

// Replaces the stimulation callback (null removes it).
void sws_detector_setSimulateFun(SwsDetector* sws, Fun_Simulate fun, void* ctx);

// Replaces the clock of the decision spacing (null restores the monotonic
// clock) and feeds the spacing watchdog on the new clock.
void sws_detector_set_clock(SwsDetector* sws, FuncSwsClock clock, void* ctx);

// Begins a recording: closes any open log, then opens `log_path` (created or
// truncated) and writes the header there when the view is not empty.
void sws_detector_start(SwsDetector* sws, CStrView log_path, int record_param);

// Closes the log and returns the wave search and the accelerometer gate to
// their initial state. Filter states and the spacing watchdog are kept.
void sws_detector_reset(SwsDetector* sws);

// Processes `data_count` raw offset-binary samples (0x8000 = 0) of one packet.
// `stage` other than 0 withholds stimulation; a changed `sti_volume` is
// noted in the log.
void sws_detector_process(SwsDetector* sws, const uint16_t* data, int data_count, int stage,
                          int sti_volume);

// Accelerometer input: `data_count_per_ch` samples of `channel_count`
// interleaved values, x, y, z first.
void sws_detector_push_acc(SwsDetector* sws, const int16_t* data, int channel_count,
                           int data_count_per_ch);

// Compares two window results and updates the stillness count.
void sws_detector_check(SwsDetector* sws, const AccRes* last_acc, const AccRes* this_acc);

// Feeds one capture packet's data area as it arrives on the wire
// (little-endian 16-bit values, unaligned): EEG channel `eeg_channel` of
// `eeg_count` samples x `eeg_ch_count` channels (unsigned, sample-major), then
// the accelerometer block of `acc_count` samples x `acc_ch_count` channels
// right after it. Equivalent to sws_detector_process (stage 0, volume 0)
// followed by sws_detector_push_acc. Returns false, reading nothing, when the
// block does not fit in `data_len` bytes or the layout is invalid.
bool sws_detector_feed_packet(SwsDetector* sws, const uint8_t* data, size_t data_len,
                              int eeg_ch_count, int eeg_channel, int eeg_count, int acc_ch_count,
                              int acc_count);

// One step of the wave search about `current` (the middle of the window);
// `i` is the index of `next` in a packet of `data_count` samples. Returns 0
// at a stimulation point, -1 otherwise.
int find_need_sti(SwsDetector* sws, int prev, int current, int next, int i, int data_count);
