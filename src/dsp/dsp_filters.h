// Per-sample filters used by the slow-wave detector: a FIR filter with its own
// copy of the taps and an int32 history, and a first-order DC-removal
// (high-pass) filter. Plain records with free functions; nothing allocates
// after creation.
#pragma once
#include <cstdint>

// Number of taps of the detector's low-pass table.
constexpr int kFirLpTapCount = 21;

// Rectangular-window low-pass, cut-off at 0.03 of the sample rate (15 Hz at
// 500 samples/s), normalised to unit gain at 0 Hz. Symmetric: tap i equals
// tap 20 - i, so the filter delays by exactly 10 samples.
extern const double firlpcoeff[kFirLpTapCount];

struct FirFilter {
    int filter_length;             // number of taps N
    double* filter_coefficients;   // N taps; tap i multiplies the sample i steps old
    int32_t* input_samples;        // N history values, newest first; zero after creation
};

// Record, taps and history are one allocation. Returns null when the length
// is not positive or the taps are missing. Release with fir_filter_del.
FirFilter* fir_filter_creat(int filter_length, const double* filter_coefficients);
void fir_filter_del(FirFilter* filter);

// Pushes `input` into the history and returns the dot product of history and
// taps (summed in double from tap 0 upward), rounded half away from zero and
// saturated to the int32 range.
int32_t fir_filter_filter(FirFilter* filter, int32_t input);

struct DC_Filter {
    int32_t X_1;  // previous input
    float Y_1;    // previous output, unrounded and unclamped
    float K;      // pole
};

void dc_filter_init(DC_Filter* dc_filter, float k);

// y = (x + K * Y_1) - X_1 in single precision; keeps y unclamped as state and
// returns it rounded half away from zero and limited to -32768..32767.
int32_t dc_filter_filter(DC_Filter* filter, int32_t x);
