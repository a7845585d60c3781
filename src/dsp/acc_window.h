// Accelerometer stillness gate: samples are averaged in fixed windows, each
// window's mean is turned into a magnitude and two angles (the direction of
// gravity, i.e. the head's posture), and consecutive windows are compared.
// Small changes grow the count of still windows; a larger one resets it.
#pragma once
#include <cstdint>

struct AccWinParam {
    int sample_rate;  // accelerometer samples/s; a window holds sample_rate / 2 (at least 1)
    float amp_diff;   // largest magnitude change that is still "still", raw counts (strict)
    float ang_diff;   // largest direction change that is still "still", radians (strict)
};

// One window's result, single precision.
struct AccRes {
    float x, y, z;  // mean per axis, raw counts
    float r;        // magnitude
    float c;        // angle to the z axis, 0..pi
    float f;        // angle of the x-y projection from the x axis (see get_acc_res)
};

struct AccWindows {
    int64_t acc_static_point;  // consecutive still windows so far
    AccRes last_acc;           // previous window; all zero after a reset
    // Running sums of the current window. 64-bit so that no window length
    // can overflow them.
    int64_t sum_x, sum_y, sum_z;
    int32_t sum_count;         // samples in the current window
};

// sample_rate 50, amp_diff 250, ang_diff 0.2.
AccWinParam accwin_param_init();

// Samples per window for `param`: sample_rate / 2, or 1 when that is not positive.
int acc_window_length(const AccWinParam* param);

// Magnitude and angles of one mean acceleration. r = 0 gives c = f = 0. With
// x = 0, f is +pi/2 or -pi/2 by the sign of y (0 when y is 0 too). Otherwise
// f = acos(x / (sin(c) * r)), the argument clamped to -1..1 so that rounding
// near the x-z plane yields 0 or pi instead of NaN.
AccRes get_acc_res(float x, float y, float z);

void acc_windows_reset(AccWindows* win);

// Adds 1 to acc_static_point when both the direction change
// sqrt(dc^2 + df^2) and the magnitude change |dr| are strictly below their
// limits; otherwise sets it to 0.
void acc_windows_check(AccWindows* win, const AccWinParam* param, const AccRes* last_acc,
                       const AccRes* this_acc);

// Consumes `data_count_per_ch` samples of `channel_count` interleaved int16
// values each; the first three values of a sample are x, y and z. Windows run
// across calls. Needs channel_count >= 3; otherwise nothing is read.
void acc_windows_push(AccWindows* win, const AccWinParam* param, const int16_t* data,
                      int channel_count, int data_count_per_ch);

// Same for samples stored as little-endian 16-bit values in a byte buffer
// (a capture packet's accelerometer block), which need not be aligned.
void acc_windows_push_le(AccWindows* win, const AccWinParam* param, const uint8_t* data,
                         int channel_count, int data_count_per_ch);
