/*
 * Implements two sample-by-sample filters that compute in floating point and return integers. A
 * FIR filter is one zeroed block holding record, taps and history; each call shifts the history
 * and then sums it against the taps. The DC filter keeps its state in a record the caller owns.
 * Samples must arrive in time order, because each output depends on earlier inputs.
 */
#include "dsp_filters.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "data_trans.h"

const double firlpcoeff[kFirLpTapCount] = {
    0.0297855236201362,  0.03452377594294525, 0.03907069162530986, 0.04333489895494244,
    0.04722948826138402, 0.05067415948931527, 0.05359721962729045, 0.05593737555618881,
    0.05764527328961966, 0.05868474140009121, 0.05903370446555363, 0.05868474140009121,
    0.05764527328961966, 0.05593737555618881, 0.05359721962729045, 0.05067415948931527,
    0.04722948826138402, 0.04333489895494244, 0.03907069162530986, 0.03452377594294525,
    0.0297855236201362,
};

namespace {

// Round half away from zero and saturate. NaN (only possible with taps that
// are themselves NaN) maps to 0 rather than to an arbitrary value.
int32_t round_to_int32(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    // The limits are tested in double before the cast, since converting an out-of-range double to
    // int32_t is undefined behaviour.
    if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

}  // namespace

FirFilter* fir_filter_creat(int filter_length, const double* filter_coefficients) {
    if (filter_length <= 0 || filter_coefficients == nullptr) return nullptr;
    const size_t n = static_cast<size_t>(filter_length);
    // sizeof(FirFilter) is a multiple of 8, so the taps that follow it are
    // aligned for double and the int32 history after them for int32.
    static_assert(sizeof(FirFilter) % alignof(double) == 0, "tap alignment");
    const size_t bytes = sizeof(FirFilter) + n * sizeof(double) + n * sizeof(int32_t);
    // Zeroed memory makes the first outputs behave as if zeros had come before.
    void* block = std::calloc(1, bytes);
    if (block == nullptr) return nullptr;
    auto* base = static_cast<unsigned char*>(block);
    // Starts the record's lifetime in the raw block. It has no destructor work, so fir_filter_del
    // can release it with free alone.
    auto* filter = new (base) FirFilter{};
    filter->filter_length = filter_length;
    filter->filter_coefficients = reinterpret_cast<double*>(base + sizeof(FirFilter));
    filter->input_samples =
        reinterpret_cast<int32_t*>(base + sizeof(FirFilter) + n * sizeof(double));
    std::memcpy(filter->filter_coefficients, filter_coefficients, n * sizeof(double));
    return filter;
}

void fir_filter_del(FirFilter* filter) { std::free(filter); }

int32_t fir_filter_filter(FirFilter* filter, int32_t input) {
    const int n = filter->filter_length;
    int32_t* hist = filter->input_samples;
    // Source and destination overlap, which memcpy does not allow. With a single tap, zero bytes
    // are moved.
    std::memmove(hist + 1, hist, static_cast<size_t>(n - 1) * sizeof(int32_t));
    hist[0] = input;
    const double* taps = filter->filter_coefficients;
    double acc = 0.0;
    for (int i = 0; i < n; ++i) acc += static_cast<double>(hist[i]) * taps[i];
    return round_to_int32(acc);
}

void dc_filter_init(DC_Filter* dc_filter, float k) {
    *dc_filter = DC_Filter{};
    dc_filter->K = k;
}

int32_t dc_filter_filter(DC_Filter* filter, int32_t x) {
    // With K = 0.9995 and zero state, a step from 0 to 1000 gives 1000, then 1000 + 999.5 - 1000 =
    // 999.5, and decays towards 0 while the input stays constant.
    const float y = (static_cast<float>(x) + filter->K * filter->Y_1) - static_cast<float>(filter->X_1);
    filter->Y_1 = y;
    filter->X_1 = x;
    return float2int16(y);
}
