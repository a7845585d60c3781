/*
 * Turns a stream of accelerometer samples into a count of consecutive still windows. Both push
 * functions take one x, y, z triple at a time and hand it to add_sample, which sums until the
 * window is full, then gets magnitude and angles from get_acc_res and lets acc_windows_check
 * compare them with the previous window. The running state lives in the caller's AccWindows, so a
 * window may begin in one call and end in a later one.
 */
#include "acc_window.h"

#include <cmath>

#include "wq_log.h"

namespace {

constexpr float kHalfPi = 1.5707964f;

// Adds one sample; completes a window when enough samples are in.
void add_sample(AccWindows* win, const AccWinParam* param, int window_len, int16_t x, int16_t y,
                int16_t z) {
    win->sum_x += x;
    win->sum_y += y;
    win->sum_z += z;
    win->sum_count += 1;
    // Tested after counting, so the sample that fills the window belongs to its mean.
    if (win->sum_count < window_len) return;
    // Integer division truncates toward zero, as the means are meant to.
    const int64_t mx = win->sum_x / win->sum_count;
    const int64_t my = win->sum_y / win->sum_count;
    const int64_t mz = win->sum_z / win->sum_count;
    // Cleared only now, because the three divisions above need it as divisor.
    win->sum_count = 0;
    const AccRes this_acc =
        get_acc_res(static_cast<float>(mx), static_cast<float>(my), static_cast<float>(mz));
    win->sum_x = win->sum_y = win->sum_z = 0;
    // After a reset this is all zero, so the first window's amplitude change is its full
    // magnitude; at the default limit, a mean of 250 counts or more leaves the still count at 0.
    const AccRes last = win->last_acc;
    acc_windows_check(win, param, &last, &this_acc);
    win->last_acc = this_acc;
}

// Builds the value from single bytes, so neither alignment nor host byte order matters. Bytes FF
// FF give -1.
int16_t read_le16(const uint8_t* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8)));
}

}  // namespace

AccWinParam accwin_param_init() {
    AccWinParam p{};
    p.sample_rate = 50;
    p.amp_diff = 250.0f;
    p.ang_diff = 0.2f;
    return p;
}

int acc_window_length(const AccWinParam* param) {
    // Integer division: 51 gives 25, while 1 gives 0, which is raised to 1 so that each sample
    // closes its own window.
    const int n = param->sample_rate / 2;
    return n > 0 ? n : 1;
}

AccRes get_acc_res(float x, float y, float z) {
    AccRes res{};
    res.x = x;
    res.y = y;
    res.z = z;
    res.r = std::sqrt((x * x + y * y) + z * z);
    // A zero vector has no direction; c and f keep their initial 0 and the division by r is
    // avoided.
    if (res.r > 0.0f) {
        res.c = std::acos(z / res.r);
        if (x != 0.0f) {
            // For (3, 4, 0), r is 5 and c is pi/2, so the quotient is 3 / (1 * 5) = 0.6 and f is
            // about 0.927.
            float arg = x / (std::sin(res.c) * res.r);
            // Rounding (and sin(c) = 0 when z carries all of r in float) can
            // take the quotient just past +-1; the direction is then along x.
            if (!(arg <= 1.0f)) arg = 1.0f;
            if (arg < -1.0f) arg = -1.0f;
            res.f = std::acos(arg);
        } else if (y != 0.0f) {
            res.f = y > 0.0f ? kHalfPi : -kHalfPi;
        } else {
            res.f = 0.0f;
        }
    }
    return res;
}

void acc_windows_reset(AccWindows* win) { *win = AccWindows{}; }

void acc_windows_check(AccWindows* win, const AccWinParam* param, const AccRes* last_acc,
                       const AccRes* this_acc) {
    const float diff_c = this_acc->c - last_acc->c;
    const float dif_f = this_acc->f - last_acc->f;
    // Angle changes of 0.1 and 0.1 combine to about 0.141, below the default 0.2; 0.15 and 0.15
    // give about 0.212 and end the still run.
    const float ang_diff = std::sqrt(diff_c * diff_c + dif_f * dif_f);
    const float amp_diff = std::fabs(this_acc->r - last_acc->r);
    if (ang_diff < param->ang_diff && amp_diff < param->amp_diff) {
        win->acc_static_point += 1;
    } else {
        win->acc_static_point = 0;
    }
}

void acc_windows_push(AccWindows* win, const AccWinParam* param, const int16_t* data,
                      int channel_count, int data_count_per_ch) {
    WQ_ASSERT_RET(win != nullptr && param != nullptr, );
    // Comes before the data check, so an empty block may carry a null pointer without tripping the
    // assertion.
    if (data_count_per_ch <= 0) return;
    WQ_ASSERT_RET(data != nullptr && channel_count >= 3, );
    const int window_len = acc_window_length(param);
    for (int k = 0; k < data_count_per_ch; ++k) {
        const int16_t* s = data + static_cast<size_t>(k) * static_cast<size_t>(channel_count);
        add_sample(win, param, window_len, s[0], s[1], s[2]);
    }
}

void acc_windows_push_le(AccWindows* win, const AccWinParam* param, const uint8_t* data,
                         int channel_count, int data_count_per_ch) {
    WQ_ASSERT_RET(win != nullptr && param != nullptr, );
    if (data_count_per_ch <= 0) return;
    WQ_ASSERT_RET(data != nullptr && channel_count >= 3, );
    const int window_len = acc_window_length(param);
    const size_t stride = static_cast<size_t>(channel_count) * 2;
    for (int k = 0; k < data_count_per_ch; ++k) {
        const uint8_t* s = data + static_cast<size_t>(k) * stride;
        add_sample(win, param, window_len, read_le16(s), read_le16(s + 2), read_le16(s + 4));
    }
}
